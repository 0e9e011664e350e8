#include "dupehunt/temp_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dupehunt/path_names.h"
#include "platform/platform.h"

const char kTempFilePrefix[] = "~ZORB";

namespace {

// The directory for the temporary file: TEMP, TMP, or the program's own
// directory; empty when the program's path names none, which leaves the
// choice to the platform. A relative directory is made absolute, so that the
// name stays valid (for the signal clean-up too) while a start path is the
// current directory.
std::string ChooseTempDir(const std::string& programDir) {
  std::string dir;
  const bool named = (GetEnvironment("TEMP", &dir) && !dir.empty()) ||
                     (GetEnvironment("TMP", &dir) && !dir.empty());
  if (!named) dir = programDir;
  if (!dir.empty()) MakeAbsolute(&dir);
  return dir;
}

}  // namespace

int OpenTempFile(const std::string& programDir, char** name) {
  std::string made;
  int handle = FileCreateTemp(ChooseTempDir(programDir).c_str(), kTempFilePrefix, &made);
  *name = nullptr;
  if (made.empty()) return handle;
  *name = static_cast<char*>(std::malloc(made.size() + 1));
  if (*name == nullptr) {
    // Without its name the file could not be deleted at the end of the run.
    if (handle >= 0) {
      FileClose(handle);
      FileDelete(made.c_str());
    }
    return -1;
  }
  std::memcpy(*name, made.c_str(), made.size() + 1);
  return handle;
}
