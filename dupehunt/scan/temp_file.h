// Where the run's temporary file (the table's records) is made.
#pragma once

#include <string>

#include "platform/platform.h"

extern const char kTempFilePrefix[];

// Chooses the temporary directory (TEMP, TMP, programDir: the program's own
// directory, empty when its path names none) and creates the file; stores
// its malloc'd name in *name (nullptr when no name could be formed).
// Returns the handle, or why it could not be made.
Result<FileHandle> OpenTempFile(Platform& platform, const std::string& programDir, char** name);
