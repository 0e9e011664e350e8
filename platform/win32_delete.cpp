// Win32: deleting files: by name, and the names a delete list holds.
#include <string>

#include "platform/native.h"
#include "platform/win32_internal.h"

using namespace native;
using namespace win32;

namespace win32 {

// Deletes the file named path (UTF-8); false when it cannot.
bool DeleteNamed(const char* path) {
  std::wstring wide;
  return SystemPath(path, &wide) && DeleteFileW(wide.c_str()) != 0;
}

}  // namespace win32

int native::FileDelete(const char* path) { return DeleteNamed(path) ? 0 : -1; }

int native::FileDeleteListed(const char* path) {
  std::wstring wide;
  if (!SystemPath(path, &wide)) return -1;
  // The entry itself is opened, never what a link leads to, and deleted by
  // that handle, so that no other file can take its name in between.
  HANDLE h =
      CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity followed;
  // A directory, a link and a read-only file are refused; so is a name that
  // leads elsewhere when followed (a host that follows links anyway shows
  // that in the handle's path).
  bool deletable =
      GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY)) == 0 &&
      FollowedIdentity(wide, &followed) && followed == IdentityOf(info) && HandleIsEntry(h, wide);
  if (deletable) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    deletable =
        SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
  }
  CloseHandle(h);
  return deletable ? 0 : -1;
}
