// Where the run's temporary file (the table's records) is made.
#pragma once

extern const char kTempFilePrefix[];

// Chooses the temporary directory (TEMP, TMP, the program's own directory)
// and creates the file; stores its malloc'd name in *name (nullptr when no
// name could be formed). Returns the handle or -1.
int OpenTempFile(char** name);
