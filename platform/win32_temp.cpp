// Win32: temporary names: the run's temporary file, and the file created
// beside a name and renamed onto it.
#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <string>

#include "platform/win32_internal.h"

using namespace win32;

namespace {

// One exclusive create of a temporary name.
TempAttempt CreateTempNamed(const char* path, int* handle) {
  // Delete sharing lets the console event handler remove the file while
  // the run still has it open.
  std::wstring wide;
  if (!SystemPath(path, &wide)) return TempAttempt::kUnusableDir;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    *handle = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (*handle >= 0) return TempAttempt::kCreated;
    CloseHandle(h);
    DeleteFileW(wide.c_str());
    return TempAttempt::kFailed;
  }
  DWORD error = GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return TempAttempt::kTaken;
  // A directory or a file being deleted under the name: taken, go on.
  if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES)
    return TempAttempt::kTaken;
  bool directory = error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ||
                   error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_NAME ||
                   error == ERROR_DIRECTORY || error == ERROR_WRITE_PROTECT ||
                   error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_DRIVE ||
                   error == ERROR_NOT_READY || error == ERROR_BAD_NETPATH;
  return directory ? TempAttempt::kUnusableDir : TempAttempt::kFailed;
}

}  // namespace

static int FileCreateTemp(const char* dir, const char* prefix, std::string* name) {
  // GetTempPathW answers with TMP or TEMP even when that directory is
  // missing, so the user's and the system's own temporary directories follow.
  wchar_t buffer[MAX_PATH + 1];
  std::string own;
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH || !ToUtf8(buffer, length, &own)) own.clear();
  std::string local;
  if (GetEnvironment("LOCALAPPDATA", &local) && !local.empty()) local += "\\Temp";
  std::string system;
  const UINT windowsLength = GetWindowsDirectoryW(buffer, MAX_PATH + 1);
  if (windowsLength != 0 && windowsLength <= MAX_PATH && ToUtf8(buffer, windowsLength, &system))
    system += "\\Temp";
  const char* dirs[] = {dir, own.c_str(), local.c_str(), system.c_str()};
  return CreateTempInFirstUsable(dirs, sizeof dirs / sizeof dirs[0], prefix, name, CreateTempNamed);
}

static int FileCreateBeside(const char* path, std::string* tempName) {
  tempName->clear();
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsSeparator(*p) || (*p == ':' && p == path + 1)) name = p + 1;
  }
  if (!IsFileName(name)) return -1;
  // Anything at the name, a link or a directory too, is refused.
  std::wstring wide;
  if (!SystemPath(path, &wide)) return -1;
  if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() != ERROR_FILE_NOT_FOUND) {
    errno = EEXIST;
    return -1;
  }
  std::string dir(path, static_cast<size_t>(name - path));
  if (dir.empty()) dir = ".";
  return CreateBesideIn(dir, name, tempName, CreateTempNamed);
}

static int FileRenameNoReplace(const char* from, const char* to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing file at to is kept.
  std::wstring wideFrom;
  std::wstring wideTo;
  if (!SystemPath(from, &wideFrom) || !SystemPath(to, &wideTo)) return -1;
  return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), 0) ? 0 : -1;
}

Result<FileHandle> Win32Platform::CreateTemp(const char* dir, const char* prefix,
                                             std::string* name) {
  return Opened(this, FileCreateTemp(dir, prefix, name));
}

// No directory is held: the names are whole.
Result<BesideFile> Win32Platform::CreateBeside(const char* path, std::string* tempName) {
  const int number = FileCreateBeside(path, tempName);
  if (number < 0) return ErrnoStatus();
  BesideFile made;
  made.file = FileHandle(this, number, true);
  made.tempName = *tempName;
  return made;
}

Status Win32Platform::RenameBeside(const FileHandle&, const char* tempName, const char* path) {
  return StatusOf(FileRenameNoReplace(tempName, path));
}

Status Win32Platform::DeleteBeside(const FileHandle&, const char* tempName) {
  return StatusOf(DeleteNamed(tempName) ? 0 : -1);
}

Status Win32Platform::RenameNoReplace(const char* from, const char* to) {
  return StatusOf(FileRenameNoReplace(from, to));
}
