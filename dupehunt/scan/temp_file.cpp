#include "dupehunt/scan/temp_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dupehunt/scan/path_names.h"
#include "platform/platform.h"
#include "platform/process.h"

const char kTempFilePrefix[] = "~ZORB";

namespace {

// The directory for the temporary file: TEMP, TMP, or the program's own
// directory; empty when the program's path names none, which leaves the
// choice to the platform. A relative directory is made absolute, so that the
// name stays valid (for the signal clean-up too) while a start path is the
// current directory.
std::string ChooseTempDir(Platform& platform, const std::string& programDir) {
  std::string dir;
  const bool named = (GetEnvironment("TEMP", &dir) && !dir.empty()) ||
                     (GetEnvironment("TMP", &dir) && !dir.empty());
  if (!named) dir = programDir;
  if (!dir.empty()) (void)MakeAbsolute(platform, &dir);
  return dir;
}

}  // namespace

Result<FileHandle> OpenTempFile(Platform& platform, const std::string& programDir, char** name) {
  std::string made;
  Result<FileHandle> handle =
      platform.CreateTemp(ChooseTempDir(platform, programDir).c_str(), kTempFilePrefix, &made);
  *name = nullptr;
  if (made.empty()) return handle;
  *name = static_cast<char*>(std::malloc(made.size() + 1));
  if (*name == nullptr) {
    // Without its name the file could not be deleted at the end of the run.
    if (handle.ok()) {
      (void)handle->Close();
      (void)platform.Delete(made.c_str());
    }
    return Status::Error(StatusKind::kNoMemory);
  }
  std::memcpy(*name, made.c_str(), made.size() + 1);
  return handle;
}
