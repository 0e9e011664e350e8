// Win32: opening, reading and writing files (the log, the list, the
// checked reader's recorded opens), file metadata, and whether a handle is
// the entry a name names.
#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32_internal.h"

using namespace win32;

namespace win32 {

// A file's volume serial number and file index. The serial is taken one up,
// so that no identity read here is all zeros (which means "not known").
FileIdentity IdentityOf(DWORD volumeSerial, uint64_t fileIndex) {
  FileIdentity id;
  if (fileIndex == 0) return id;  // the file system gives none
  id.device = static_cast<uint64_t>(volumeSerial) + 1;
  id.inode = fileIndex;
  return id;
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return IdentityOf(info.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// A file's times as the walk and the checked open compare them: the last
// write, in the system's 100 ns ticks (the status-change time is not kept).
FileTimes TimesOf(uint64_t lastWriteTicks) {
  FileTimes times;
  times.modifiedSeconds = static_cast<int64_t>(lastWriteTicks / 10000000);
  times.modifiedNanoseconds = static_cast<uint32_t>(lastWriteTicks % 10000000 * 100);
  return times;
}

FileTimes TimesOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return TimesOf(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                 info.ftLastWriteTime.dwLowDateTime);
}

uint64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// The identity of what path leads to, links followed; false when it cannot
// be opened or read.
bool FollowedIdentity(const std::wstring& path, FileIdentity* identity) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (read) *identity = IdentityOf(info);
  return read;
}

// True when the open handle h is the entry that path (as ExactPath gives it)
// names, not what a link at path leads to. Opened with
// FILE_FLAG_OPEN_REPARSE_POINT, a link is the handle itself on Windows; some
// hosts (Wine) follow a symbolic link to a file all the same and show it as a
// plain file, but the handle's final path is then the target's: another
// name, or the same name in another directory.
bool HandleIsEntry(HANDLE h, const std::wstring& path) {
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    n = GetFinalPathNameByHandleW(h, &final[0], static_cast<DWORD>(final.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < final.size()) break;
    final.assign(n, L'\0');
  }
  // A file system that cannot tell has not followed anything either.
  if (n == 0 || n >= final.size()) return true;
  final.resize(n);
  final = PlainPath(final);
  const std::wstring named = PlainPath(path);
  if (SameName(final.data(), final.size(), named.data(), named.size())) return true;
  // Another spelling of the same place (a drive of its own for a folder, a
  // linked folder on the way) keeps the entry's own name and folder.
  const size_t finalName = LastNameAt(final);
  const size_t namedName = LastNameAt(named);
  if (finalName == 0 || namedName == 0) return false;
  const size_t finalLength = final.size() - finalName;
  size_t namedLength = named.size() - namedName;
  if (!SameName(final.data() + finalName, finalLength, named.data() + namedName, namedLength)) {
    // Wine gives a name that ends in dots or blanks without them: the handle
    // is that entry all the same when the name without them leads to
    // another file, or to none.
    while (namedLength > 0 && (named[namedName + namedLength - 1] == L'.' ||
                               named[namedName + namedLength - 1] == L' '))
      --namedLength;
    if (namedLength == named.size() - namedName ||
        !SameName(final.data() + finalName, finalLength, named.data() + namedName, namedLength))
      return false;
    std::wstring shortened;
    FileIdentity other;
    BY_HANDLE_FILE_INFORMATION info;
    if (!ExactPath(final, &shortened) || !GetFileInformationByHandle(h, &info) ||
        (FollowedIdentity(shortened, &other) && other == IdentityOf(info)))
      return false;
  }
  FileIdentity finalDir;
  FileIdentity namedDir;
  std::wstring finalDirPath, namedDirPath;
  return ExactPath(final.substr(0, finalName), &finalDirPath) &&
         ExactPath(named.substr(0, namedName), &namedDirPath) &&
         FollowedIdentity(finalDirPath, &finalDir) && FollowedIdentity(namedDirPath, &namedDir) &&
         !(finalDir == FileIdentity()) && finalDir == namedDir;
}

}  // namespace win32

namespace {

// Opens path (UTF-8) with CreateFileW; INVALID_HANDLE_VALUE, errno set, on
// failure.
HANDLE OpenNamed(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  std::wstring wide;
  if (!SystemPath(path, &wide)) return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) SetErrno(GetLastError());
  return h;
}

// A run-time library handle that owns h, or -1 (h closed then).
int LibraryHandle(HANDLE h, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

}  // namespace

// Writes to a run-time library handle, in parts the library accepts.
bool WriteAll(int handle, const char* data, size_t size) {
  while (size > 0) {
    unsigned part = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    int n = _write(handle, data, part);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

long long ReadSome(int handle, void* buffer, size_t size) {
  unsigned part = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  return _read(handle, buffer, part);
}

int CloseDescriptor(int handle) { return _close(handle); }

static int OpenListFile(const char* path) {
  HANDLE h = OpenNamed(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) == FILE_TYPE_DISK &&
      (!GetFileInformationByHandle(h, &info) ||
       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    CloseHandle(h);
    errno = EISDIR;
    return -1;
  }
  return LibraryHandle(h, _O_RDONLY | _O_BINARY);
}

static int OpenStdInListFile() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (in == nullptr || in == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &h, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    errno = EBADF;
    return -1;
  }
  return LibraryHandle(h, _O_RDONLY | _O_BINARY);
}

// The handle is opened in binary mode and this layer turns LF into CR LF, so
// that a log written here is byte for byte the log written on POSIX (the
// library's own text mode would also drop a Ctrl-Z found at the end of an
// existing file).
static int FileOpenAppendText(const char* path) {
  HANDLE h = OpenNamed(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = LibraryHandle(h, _O_RDWR | _O_APPEND | _O_BINARY);
  return fd < 0 ? -1 : fd;
}

static int FileOpenRead(const char* path) {
  HANDLE h = OpenNamed(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // Only a file on disk: a device name put where a file was must not block
  // the reader.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    errno = EINVAL;
    return -1;
  }
  return LibraryHandle(h, _O_RDONLY | _O_BINARY);
}

static int FileOpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                            const FileTimes& times, bool* changed) {
  *changed = false;
  std::wstring wide;
  if (!ExactPath(path, &wide)) return -1;
  // A link at the name is opened itself, and is not the file recorded.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrno(GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    CloseHandle(h);
    return -1;
  }
  const bool recorded =
      GetFileType(h) == FILE_TYPE_DISK &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      SizeOf(info) == size && (identity == FileIdentity() || IdentityOf(info) == identity) &&
      (!times.Known() || TimesOf(info) == times) && HandleIsEntry(h, wide);
  if (!recorded) {
    CloseHandle(h);
    *changed = true;
    return -1;
  }
  return LibraryHandle(h, _O_RDONLY | _O_BINARY);
}

// Every name is opened whole: a handle of its directory would save nothing
// that the checks of the whole name do not spend again.
Result<FileHandle> Win32Platform::OpenHeldDir(const char*) { return ErrorStatus(EINVAL); }

Result<FileHandle> Win32Platform::OpenRecordedAt(const FileHandle&, const char* path, size_t,
                                                 const FileIdentity& identity, uint64_t size,
                                                 const FileTimes& times) {
  return OpenRecorded(path, identity, size, times);
}

bool Win32Platform::StorageTurns(const char*) { return false; }

// The read-ahead of a handle is chosen when it is opened
// (FILE_FLAG_SEQUENTIAL_SCAN), not later: nothing to do.
void Win32Platform::AdviseSequential(const FileHandle&) {}

// A handle opened for sequential reading is read ahead by the system; a
// stretch asked for ahead of its turn has no call of its own.
void Win32Platform::AdviseReadSoon(const FileHandle&, uint64_t, uint64_t) {}

bool Win32Platform::OnlyAdministratorCanRemove(const RecordedFile&) { return false; }

static bool FileUnchanged(int handle, uint64_t size, const FileTimes& times) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(handle));
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
         SizeOf(info) == size && (!times.Known() || TimesOf(info) == times);
}

static Settled FileSettled(int handle, uint64_t size, const FileTimes& times) {
  // A second open of the same file that lets nobody else write fails with a
  // sharing violation while any handle may write it.
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(handle));
  const HANDLE alone = ReOpenFile(h, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
  if (alone == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    return Settled::kInUse;
  const bool unchanged = FileUnchanged(handle, size, times);
  if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
  return unchanged ? Settled::kYes : Settled::kChanged;
}

static long long FileReadAt(int handle, void* buffer, size_t size, uint64_t offset) {
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return -1;
  long long position = _lseeki64(handle, 0, SEEK_CUR);
  if (position < 0) return -1;
  if (_lseeki64(handle, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  long long n = ReadHandle(handle, buffer, size);
  if (_lseeki64(handle, position, SEEK_SET) != position) return -1;
  return n;
}

static SettledPair FilesSettledAlike(int copy, const FileTimes& copyTimes, int kept,
                                     const FileTimes& keptTimes, uint64_t size, int* error) {
  *error = 0;
  // Both opened once more letting nobody else write while they are looked
  // at; the times given here are whole seconds, so the bytes are read again.
  const HANDLE keptAlone = ReOpenFile(reinterpret_cast<HANDLE>(_get_osfhandle(kept)), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
  if (keptAlone == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    return SettledPair::kKeptInUse;
  const HANDLE copyAlone = ReOpenFile(reinterpret_cast<HANDLE>(_get_osfhandle(copy)), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
  SettledPair verdict = SettledPair::kYes;
  if (copyAlone == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
    verdict = SettledPair::kInUse;
  } else if (!FileUnchanged(copy, size, copyTimes)) {
    verdict = SettledPair::kChanged;
  } else if (!FileUnchanged(kept, size, keptTimes)) {
    verdict = SettledPair::kKeptChanged;
  } else {
    constexpr size_t kChunk = 1 << 20;
    std::vector<char> x(kChunk), y(kChunk);
    for (uint64_t at = 0; at < size && verdict == SettledPair::kYes;) {
      const size_t want = size - at < kChunk ? static_cast<size_t>(size - at) : kChunk;
      const long long a = FileReadAt(copy, x.data(), want, at);
      const long long b =
          a == static_cast<long long>(want) ? FileReadAt(kept, y.data(), want, at) : a;
      if (a < 0 || b < 0) {
        *error = errno != 0 ? errno : EIO;
        verdict = SettledPair::kFailed;
      } else if (a != static_cast<long long>(want) || b != a ||
                 memcmp(x.data(), y.data(), want) != 0) {
        verdict = SettledPair::kDiffer;
      }
      at += want;
    }
  }
  if (copyAlone != INVALID_HANDLE_VALUE) CloseHandle(copyAlone);
  if (keptAlone != INVALID_HANDLE_VALUE) CloseHandle(keptAlone);
  return verdict;
}

static long long FileEndOffset(int handle) {
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(handle))) != FILE_TYPE_DISK) return -1;
  return _filelengthi64(handle);
}

static int FileTruncate(int handle, uint64_t size) {
  if (size > static_cast<uint64_t>(LLONG_MAX)) return -1;
  return _chsize_s(handle, static_cast<long long>(size)) == 0 ? 0 : -1;
}

Result<bool> Win32Platform::PathTaken(const char* path) {
  std::wstring wide;
  if (!SystemPath(path, &wide)) return ErrnoStatus();
  if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  SetErrno(error);
  return ErrnoStatus();
}

Status Win32Platform::Close(FileHandle& handle) { return ReleaseHandle(handle); }

Result<FileHandle> Win32Platform::OpenList(const char* path) {
  return ListOf(this, OpenListFile(path), StatusKind::kOk);
}

Result<FileHandle> Win32Platform::OpenStdInList() {
  return ListOf(this, OpenStdInListFile(), StatusKind::kOk);
}

int Win32Platform::ListGetByte(FileHandle& list) { return ListNextByte(list); }

Status Win32Platform::ListFailure(const FileHandle& list) { return ListFailureOf(list); }

Result<FileHandle> Win32Platform::OpenAppendText(const char* path) {
  return Opened(this, FileOpenAppendText(path), true);
}

Result<FileHandle> Win32Platform::OpenRead(const char* path) {
  return Opened(this, FileOpenRead(path));
}

Result<FileHandle> Win32Platform::OpenRecorded(const char* path, const FileIdentity& identity,
                                               uint64_t size, const FileTimes& times) {
  bool changed = false;
  const int number = FileOpenRecorded(path, identity, size, times, &changed);
  return Recorded(this, number, changed);
}

bool Win32Platform::Unchanged(const FileHandle& file, uint64_t size, const FileTimes& times) {
  return FileUnchanged(NumberOf(file), size, times);
}

Status Win32Platform::CheckSettled(const RecordedFile& file) {
  return CheckSettledWith(*this, file, FileSettled);
}

Status Win32Platform::CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) {
  return CheckSettledBesideWith(*this, copy, kept, FilesSettledAlike);
}

Result<uint64_t> Win32Platform::EndOffset(const FileHandle& file) {
  const long long end = FileEndOffset(NumberOf(file));
  if (end < 0) return Status::Error(StatusKind::kUnsupported, "no size");
  return static_cast<uint64_t>(end);
}

Status Win32Platform::Truncate(const FileHandle& file, uint64_t size) {
  return StatusOf(FileTruncate(NumberOf(file), size));
}

Result<size_t> Win32Platform::Read(const FileHandle& file, void* buffer, size_t size) {
  return CountRead(ReadHandle(NumberOf(file), buffer, size));
}

Result<size_t> Win32Platform::ReadAt(const FileHandle& file, void* buffer, size_t size,
                                     uint64_t offset) {
  return CountRead(FileReadAt(NumberOf(file), buffer, size, offset));
}

// One read of size + 1 bytes: the system gives all it has up to the end.
Result<EndRead> Win32Platform::ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                                         uint64_t offset) {
  return EndReadOf(FileReadAt(NumberOf(file), buffer, size + 1, offset), size);
}

Status Win32Platform::Write(const FileHandle& file, const void* data, size_t size) {
  return StatusOf(WriteHandle(NumberOf(file), file.Text(), data, size));
}
