// Win32: deleting files: by name, and the names a delete list holds.
#include <errno.h>

#include <string>
#include <vector>

#include "platform/win32_internal.h"

using namespace win32;

namespace win32 {

// Deletes the file named path (UTF-8); false when it cannot.
bool DeleteNamed(const char* path) {
  std::wstring wide;
  return SystemPath(path, &wide) && DeleteFileW(wide.c_str()) != 0;
}

}  // namespace win32

namespace {

// Handles held open for as long as the object lives.
class HeldHandles {
 public:
  HeldHandles() = default;
  HeldHandles(const HeldHandles&) = delete;
  HeldHandles& operator=(const HeldHandles&) = delete;
  ~HeldHandles() {
    for (HANDLE h : held_) CloseHandle(h);
  }
  void Hold(HANDLE h) { held_.push_back(h); }

 private:
  std::vector<HANDLE> held_;
};

// The reason for a name on the way that is a reparse point, or that the
// host followed to another entry.
std::string ReparseReason(const std::wstring& name, bool last) {
  std::string shown;
  if (!ToUtf8(name, &shown)) shown = "?";
  return "\"" + shown + "\" is a symbolic link, junction or mount point: not " +
         (last ? "deleted" : "followed");
}

// Opens the entry path itself (never what a reparse point there leads to)
// with access and share, holds it in held and reads its information into
// *info: the handle, or INVALID_HANDLE_VALUE with errno. A name the system
// cannot hold (wildcards, a colon) names no file that exists.
HANDLE OpenHeld(const std::wstring& path, DWORD access, DWORD share, HeldHandles* held,
                BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    SetErrno(error);
    if (error == ERROR_INVALID_NAME) errno = ENOENT;
    return h;
  }
  held->Hold(h);
  if (!GetFileInformationByHandle(h, info)) {
    SetErrno(GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Fails with the reason why, a refusal of this layer's own.
int Refuse(std::string* why, std::string reason, bool* unsafe, bool onTheWay) {
  *why = std::move(reason);
  *unsafe = onTheWay;
  errno = EACCES;
  return -1;
}

}  // namespace

// Every name of the line is opened in turn from the root, each without
// following a reparse point and held (sharing neither delete nor rename
// with anyone) until the file is deleted, so that no directory on the way
// can be renamed or swapped meanwhile; a name that is a reparse point, or
// that the host followed all the same (its handle's final path is another
// entry's), refuses the line. The file itself is deleted by its handle.
static int FileDeleteListed(const char* path, std::string* why, bool* unsafe, bool remove) {
  why->clear();
  *unsafe = false;
  std::wstring wide;
  if (!ToWide(path, strlen(path), &wide)) return -1;
  std::wstring root;
  std::vector<std::wstring> names;
  bool lastIsName = false;
  if (!SplitWhole(wide, &root, &names, &lastIsName)) return -1;
  if (!lastIsName) {
    errno = EISDIR;
    return -1;
  }
  HeldHandles held;
  std::wstring walked = root;
  BY_HANDLE_FILE_INFORMATION info;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    walked += names[i];
    const HANDLE h =
        OpenHeld(walked, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, &held, &info);
    if (h == INVALID_HANDLE_VALUE) return -1;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !HandleIsEntry(h, walked))
      return Refuse(why, ReparseReason(names[i], false), unsafe, true);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      errno = ENOTDIR;
      return -1;
    }
    walked += L'\\';
  }
  walked += names.back();
  // The entry itself is opened, never what a link leads to, and deleted by
  // that handle, so that no other file can take its name in between.
  const HANDLE h = OpenHeld(walked, DELETE | FILE_READ_ATTRIBUTES, kShareAll, &held, &info);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
    return -1;
  }
  FileIdentity followed;
  // A link is refused; so is a name that leads elsewhere when followed (a
  // host that follows links anyway shows that in the handle's path).
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      !FollowedIdentity(walked, &followed) || !(followed == IdentityOf(info)) ||
      !HandleIsEntry(h, walked)) {
    return Refuse(why, ReparseReason(names.back(), true), unsafe, false);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
    return Refuse(why, "it is read-only", unsafe, false);
  if (!remove) return 0;
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
    SetErrno(GetLastError());
    return -1;
  }
  return 0;
}

Status Win32Platform::Delete(const char* path) { return StatusOf(DeleteNamed(path) ? 0 : -1); }

Status Win32Platform::DeleteListed(const char* path) {
  return ListedStatus(FileDeleteListed, path, true);
}

Status Win32Platform::CheckListed(const char* path) {
  return ListedStatus(FileDeleteListed, path, false);
}
