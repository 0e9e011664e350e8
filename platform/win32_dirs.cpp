// Win32: reading directories, the current directory and its chain of
// ancestors, drives.
#include <direct.h>
#include <errno.h>

#include <cstring>
#include <cwctype>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/win32_internal.h"

using namespace win32;

static bool CurrentDirPath(std::string* path);

namespace {

// An open directory: its handle, read in batches of entries.
struct DirState final : public SystemState {
  DirState() : SystemState(Kind::kDirectory) {}
  ~DirState() override {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  int CloseWith(long long) override {
    const bool closed = CloseHandle(handle) != 0;
    handle = INVALID_HANDLE_VALUE;
    return closed ? 0 : -1;
  }

  std::string path;  // the directory's whole path
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD volumeSerial = 0;
  bool started = false;
  bool done = false;
  size_t next = 0;  // where the next entry of the batch starts
  size_t end = 0;   // 0: the batch is used up
  alignas(8) unsigned char batch[16384];
};

// A directory remembered by its whole path.
struct SavedDir final : public SystemState {
  SavedDir() : SystemState(Kind::kSavedDirectory) {}
  int CloseWith(long long) override { return 0; }
  std::string path;
};

bool IsAbsolute(const char* path) {
  return IsSeparator(path[0]) || (path[0] != '\0' && path[1] == ':');
}

void AppendName(std::string* path, const char* name) {
  if (path->empty() || !IsSeparator(path->back())) path->push_back('\\');
  path->append(name);
}

uint64_t SyntheticDirs = 0;

// A directory whose identity cannot be read gets one of its own that matches
// no other.
FileIdentity SyntheticIdentity() {
  FileIdentity id;
  id.device = ~uint64_t(0);
  id.inode = ++SyntheticDirs;
  return id;
}

}  // namespace

static std::unique_ptr<SystemState> DirOpen(const SystemState* parent, const char* name,
                                            FileIdentity* identity, long long* number) {
  std::string path;
  bool current = strcmp(name, ".") == 0;
  if (IsAbsolute(name)) {
    path = name;
    current = false;
  } else {
    if (parent == nullptr) {
      if (!CurrentDirPath(&path)) return nullptr;
    } else {
      path = static_cast<const DirState*>(parent)->path;
    }
    if (!current) AppendName(&path, name);
  }
  std::wstring wide;
  if (!ExactPath(path.c_str(), &wide)) return nullptr;
  // A junction or symbolic link is not followed; the current directory,
  // entered already, is taken as it is. Some hosts (Wine) mark a linked
  // directory only in its attributes and open its target all the same.
  if (!current) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      SetErrno(GetLastError());
      return nullptr;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      errno = ELOOP;
      return nullptr;
    }
  }
  HANDLE h = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (current ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrno(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = GetFileInformationByHandle(h, &info) != 0;
  int error = 0;
  if (read && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = ENOTDIR;
  } else if (!current && read &&
             ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
              !HandleIsEntry(h, wide))) {
    error = ELOOP;
  }
  std::unique_ptr<DirState> dir(error == 0 ? new (std::nothrow) DirState : nullptr);
  if (!dir) {
    CloseHandle(h);
    errno = error != 0 ? error : ENOMEM;
    return nullptr;
  }
  dir->path.swap(path);
  dir->handle = h;
  dir->volumeSerial = read ? info.dwVolumeSerialNumber : 0;
  if (identity) {
    *identity = read ? IdentityOf(info) : FileIdentity();
    if (*identity == FileIdentity()) *identity = SyntheticIdentity();
  }
  *number = -1;
  return dir;
}

namespace {

// The identity of the directory at path, links followed; one of no other
// directory when it cannot be read.
FileIdentity DirectoryIdentity(const std::string& path) {
  FileIdentity id;
  std::wstring wide;
  if (!ExactPath(path.c_str(), &wide) || !FollowedIdentity(wide, &id) || id == FileIdentity())
    id = SyntheticIdentity();
  return id;
}

}  // namespace

Result<DirChain> Win32Platform::CurrentDirChain() {
  DirChain chain;
  std::string path;
  if (!CurrentDirPath(&path)) return ErrnoStatus();
  // From the whole path up, one directory less each time, to its root.
  for (;;) {
    chain.identities.push_back(DirectoryIdentity(path));
    size_t cut = path.size();
    while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
    if (cut == 0 || cut == path.size()) break;
    // Keep the separator of a root ("C:\\", "\\").
    const bool root = cut == 1 || (cut == 3 && path[1] == ':');
    path.resize(root ? cut : cut - 1);
  }
  chain.reachesRoot = true;
  return chain;
}

Result<std::vector<OverlayMount>> Win32Platform::ReadOverlayMounts() {
  return std::vector<OverlayMount>();
}

Result<ViewKind> Win32Platform::ViewKindOf(const FileHandle& dir) {
  if (!dir.IsOpen()) return ErrorStatus(EBADF);
  return ViewKind::kNone;
}

Result<std::vector<FileIdentity>> Win32Platform::MountedWithin(const std::string&,
                                                               const FileIdentity&) {
  return std::vector<FileIdentity>();
}

static int DirNext(SystemState* state, DirEntry* entry) {
  DirState* dir = static_cast<DirState*>(state);
  if (!dir) {
    errno = EBADF;
    return -1;
  }
  if (dir->end == 0) {
    if (dir->done) return 0;
    // The first read starts at the directory's first entry.
    const FILE_INFO_BY_HANDLE_CLASS batch =
        dir->started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
    dir->started = true;
    if (!GetFileInformationByHandleEx(dir->handle, batch, dir->batch, sizeof dir->batch)) {
      const DWORD error = GetLastError();
      dir->done = true;
      if (error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND) return 0;
      SetErrno(error);
      return -1;
    }
    dir->next = 0;
    dir->end = sizeof dir->batch;
  }
  const FILE_ID_BOTH_DIR_INFO* info =
      reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(dir->batch + dir->next);
  if (info->NextEntryOffset == 0) {
    dir->end = 0;
  } else {
    dir->next += info->NextEntryOffset;
  }
  const size_t length = info->FileNameLength / sizeof(wchar_t);
  entry->nameExact = ToUtf8(info->FileName, length, &entry->name);
  if (!entry->nameExact) {
    // Shown with U+FFFD for what UTF-8 cannot carry; never reached by it.
    const int n = WideCharToMultiByte(CP_UTF8, 0, info->FileName, static_cast<int>(length), nullptr,
                                      0, nullptr, nullptr);
    entry->name.assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
      WideCharToMultiByte(CP_UTF8, 0, info->FileName, static_cast<int>(length), &entry->name[0], n,
                          nullptr, nullptr);
    }
  }
  entry->kind = EntryKind::kOther;
  entry->size = 0;
  entry->identity = FileIdentity();
  entry->links = 1;
  entry->times = FileTimes();
  const DWORD attributes = info->FileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return 1;  // never walked nor recorded
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry->kind = EntryKind::kDirectory;
  } else {
    entry->kind = EntryKind::kFile;
    entry->size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
    entry->identity = IdentityOf(dir->volumeSerial, static_cast<uint64_t>(info->FileId.QuadPart));
    entry->times = TimesOf(static_cast<uint64_t>(info->LastWriteTime.QuadPart));
  }
  return 1;
}

static bool CurrentDirPath(std::string* path) {
  std::wstring wide(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(wide.size()), &wide[0]);
    if (n == 0) return false;
    if (n < wide.size()) {
      wide.resize(n);
      return ToUtf8(wide, path);
    }
    wide.assign(n, L'\0');
  }
  return false;
}

static int ChangeDirTo(const char* path) {
  std::wstring wide;
  if (!ToWide(path, strlen(path), &wide)) return -1;
  if (!SetCurrentDirectoryW(wide.c_str())) {
    SetErrno(GetLastError());
    return -1;
  }
  // The drive's own current directory, as the run-time library keeps it,
  // for a later change of drive.
  std::wstring now(MAX_PATH + 1, L'\0');
  const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(now.size()), &now[0]);
  if (n >= 2 && n < now.size() && now[1] == L':') {
    now.resize(n);
    const wchar_t name[] = {L'=', static_cast<wchar_t>(towupper(now[0])), L':', L'\0'};
    SetEnvironmentVariableW(name, now.c_str());
  }
  return 0;
}

Result<FileHandle> Win32Platform::OpenDir(const FileHandle& parent, const char* name,
                                          FileIdentity* identity) {
  return OpenDirWith(this, parent, name, identity, DirOpen);
}

Result<bool> Win32Platform::DirNext(FileHandle& dir, DirEntry* entry) {
  return DirNextWith(dir, entry, ::DirNext);
}

Result<std::string> Win32Platform::CurrentDir() {
  std::string path;
  if (!CurrentDirPath(&path)) return ErrnoStatus();
  return path;
}

Status Win32Platform::ChangeDir(const char* path) { return StatusOf(ChangeDirTo(path)); }

Result<FileHandle> Win32Platform::SaveCurrentDir() {
  std::unique_ptr<SavedDir> saved(new (std::nothrow) SavedDir);
  if (!saved) return ErrorStatus(ENOMEM);
  if (!CurrentDirPath(&saved->path)) return ErrnoStatus();
  return FileHandle(this, -1, false, std::move(saved));
}

Status Win32Platform::RestoreCurrentDir(const FileHandle& saved) {
  if (!saved.IsOpen()) return ErrorStatus(EBADF);
  const SavedDir* dir =
      static_cast<const SavedDir*>(StateOf(saved, SystemState::Kind::kSavedDirectory));
  return StatusOf(dir != nullptr && ChangeDirTo(dir->path.c_str()) == 0 ? 0 : -1);
}

int Win32Platform::CurrentDrive() {
  wchar_t path[MAX_PATH + 1];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, path);
  if (n < 2 || path[1] != L':') return 0;  // a network path, or a path too long to read here
  const wchar_t letter = static_cast<wchar_t>(towupper(path[0]));
  return letter >= L'A' && letter <= L'Z' ? letter - L'A' + 1 : 0;
}

Status Win32Platform::ChangeDrive(int drive) {
  return StatusOf(drive >= 1 && drive <= 26 && _chdrive(drive) == 0 ? 0 : -1);
}
