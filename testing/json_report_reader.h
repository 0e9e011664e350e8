// The finder's JSON report (/J=) read back as the tests check it.
#pragma once

#include <string>

// Why a report cannot be read back on this machine, or "" when it can:
// Debian's python3 with python3-jsonschema is needed.
std::string JsonReaderMissing();

// Validates the report against schema with python3-jsonschema and prints,
// for each group, "group <size>" and one line of hex per file (the path's
// exact bytes), then "summary <total> <waste files> <waste bytes>",
// "listed <files>", "outcome <outcome> <exit code>", "message <text>" when
// the run stopped with one, "warning <text>" for
// each warning, "reclaim <mode> <replaced> <left> <not tried>" and
// "fate <fate> <hex of the path> <why>" for each decision about a file
// (those told with their groups first, then those the end told),
// "freed <bytes> <already shared>" of a reclaim, "option <hex>" for each
// option as given, and "differs <hex>" for each file of a group whose
// device, inode, size or modification time is no longer what lstat says,
// then "kept <group id> <hex> <kept by>" for each copy the keep rule keeps.
// The reader is written to scratchDir while it runs. false (out holds
// python's words) when the report does not validate.
bool ReadJsonReport(const std::string& schema, const std::string& report,
                    const std::string& scratchDir, std::string* out);

// The bytes in lower-case hex, as the reader prints paths.
std::string Hex(const std::string& bytes);
