/*
 * Builds paths for the finder by joining a name onto a directory with the platform separator, and
 * makes a relative path absolute by putting the current directory in front of it.
 */
#include "dupehunt/scan/path_names.h"

#include <cctype>

#include "platform/platform.h"
#include "platform/text.h"

namespace {

bool IsAbsolutePath(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == kPathSeparator) return true;
  // A drive letter and a colon also count as absolute: "C:x" is absolute, while "1:" is not.
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

}  // namespace

bool NeedsSeparator(const char* dir, size_t dirLength) {
  return dirLength == 0 || dir[dirLength - 1] != kPathSeparator;
}

void AppendName(std::string* path, const std::string& name) {
  if (NeedsSeparator(path->c_str(), path->size())) path->push_back(kPathSeparator);
  path->append(name);
}

Status MakeAbsolute(Platform& platform, std::string* path) {
  if (IsAbsolutePath(*path)) return Status::Ok();
  Result<std::string> current = platform.CurrentDir();
  if (!current.ok()) return current.status();
  std::string whole = current.Take();
  AppendName(&whole, *path);
  // The path changes only here, after the current directory was read, so an early failure return
  // leaves it untouched.
  path->swap(whole);
  return Status::Ok();
}
