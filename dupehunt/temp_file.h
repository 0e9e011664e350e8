// Where the run's temporary file (the table's records) is made.
#pragma once

#include "platform/platform.h"

extern const char kTempFilePrefix[];

// Chooses the temporary directory (TEMP, TMP, the program's own directory)
// and creates the file; stores its malloc'd name in *name (nullptr when no
// name could be formed). Returns the handle, or why it could not be made.
Result<FileHandle> OpenTempFile(Platform& platform, char** name);
