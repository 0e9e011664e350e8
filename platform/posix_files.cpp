// POSIX: opening, reading and writing files, the temporary file, file
// metadata.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_internal.h"

using namespace posix;

namespace posix {

// Opens path relative to the directory handle at (AT_FDCWD: the current
// directory), retrying when interrupted; the descriptor or -1.
int OpenRetrying(int at, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = openat(at, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes fd after a failure, keeping the errno of that failure; returns -1.
int CloseAfterFailure(int fd, int error) {
  close(fd);
  errno = error;
  return -1;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

FileTimes TimesOf(const struct stat& st) {
  FileTimes times;
  times.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  times.modifiedNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  times.changedSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  times.changedNanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return times;
}

// Still a regular file of size bytes and, when they are known, those times.
bool StillAsRecorded(const struct stat& st, uint64_t size, const FileTimes& times) {
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size &&
         (!times.Known() || TimesOf(st) == times);
}

bool CoarseTimes(const struct stat& a, const struct stat& b) {
  for (const struct stat* st : {&a, &b}) {
    if (st->st_mtim.tv_nsec % 1000000 == 0 || st->st_ctim.tv_nsec % 1000000 == 0) return true;
  }
  return false;
}

namespace {

// Reads want bytes of fd at offset into buffer: 1, 0 when the file ends
// first, or minus an errno value.
int ReadWhole(int fd, char* buffer, size_t want, uint64_t offset) {
  for (size_t done = 0; done < want;) {
    const ssize_t n = pread(fd, buffer + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return 0;
    done += static_cast<size_t>(n);
  }
  return 1;
}

}  // namespace

int SameBytes(int a, int b, uint64_t size) {
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> x(kChunk), y(kChunk);
  for (uint64_t at = 0; at < size;) {
    const size_t want = size - at < kChunk ? static_cast<size_t>(size - at) : kChunk;
    int read = ReadWhole(a, x.data(), want, at);
    if (read == 1) read = ReadWhole(b, y.data(), want, at);
    if (read != 1) return read;
    if (memcmp(x.data(), y.data(), want) != 0) return 0;
    at += want;
  }
  return 1;
}

}  // namespace posix

namespace {

bool IsDirectoryFallbackError(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM ||
         error == EROFS || error == ENAMETOOLONG;
}

// One exclusive, owner-only create of a temporary name, never through a
// symbolic link.
TempAttempt CreateTempNamed(const char* path, int* handle) {
  *handle = OpenRetrying(AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (*handle >= 0) return TempAttempt::kCreated;
  if (errno == EEXIST || errno == ELOOP) return TempAttempt::kTaken;
  return IsDirectoryFallbackError(errno) ? TempAttempt::kUnusableDir : TempAttempt::kFailed;
}

}  // namespace

// Continues interrupted and partial writes.
bool WriteAll(int handle, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(handle, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

long long ReadSome(int handle, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = read(handle, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Linux releases the descriptor even when close reports an error, so it is
// never closed a second time.
int CloseDescriptor(int handle) { return close(handle); }

namespace {

int FileOpenRead(const char* path) {
  int fd = OpenRetrying(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return CloseAfterFailure(fd, errno);
  // Only a regular file: a FIFO or device put under the name since the scan
  // must not block the reader.
  // O_NONBLOCK stays: it has no effect on a regular file's reads.
  if (!S_ISREG(st.st_mode)) return CloseAfterFailure(fd, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return fd;
}

namespace {

// The checks of a recorded file on its open handle fd (-1 when the open
// failed, errno telling why); returns the handle or -1.
int CheckRecordedOpen(int opened, const FileIdentity& identity, uint64_t size,
                      const FileTimes& times, bool* changed) {
  Descriptor fd(opened);
  if (fd.get() < 0) {
    // ELOOP: a link where the walk saw a file; ENOTDIR: where it saw a
    // directory, something else now.
    *changed = errno == ELOOP || errno == ENOTDIR;
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *changed = false;
    return -1;
  }
  const bool known = identity.device != 0 || identity.inode != 0;
  if (!StillAsRecorded(st, size, times) || (known && !(IdentityOf(st) == identity))) {
    *changed = true;
    return -1;
  }
  // O_NONBLOCK stays: it has no effect on a regular file's reads.
  *changed = false;
  return fd.release();
}

constexpr int kRecordedOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

int FileOpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                     const FileTimes& times, bool* changed) {
  return CheckRecordedOpen(OpenWithoutLinks(path, kRecordedOpenFlags), identity, size, times,
                           changed);
}

int DirOpenHeld(const char* path) {
  return OpenWithoutLinks(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int FileOpenRecordedAt(int dir, const char* path, size_t nameAt, const FileIdentity& identity,
                       uint64_t size, const FileTimes& times, bool* changed) {
  if (dir < 0) return FileOpenRecorded(path, identity, size, times, changed);
  // One name, no separator in it: only that name could be a link.
  return CheckRecordedOpen(OpenRetrying(dir, path + nameAt, kRecordedOpenFlags | O_NOFOLLOW),
                           identity, size, times, changed);
}

void FileAdviseSequential(int handle) {
  // A hint: where it is refused, the reads are the same, only read ahead
  // less far.
  static_cast<void>(posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL));
}

void FileAdviseReadSoon(int handle, uint64_t offset, uint64_t length) {
  // A hint as well: the system starts reading the stretch in the
  // background, and a read of it that comes first simply waits for it.
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    return;
  }
  static_cast<void>(posix_fadvise(handle, static_cast<off_t>(offset), static_cast<off_t>(length),
                                  POSIX_FADV_WILLNEED));
}

bool StorageTurns(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  // The device's directory, or for a partition its disk's one level up.
  char device[64];
  snprintf(device, sizeof device, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
  for (const char* up : {"", "/.."}) {
    const std::string dir = std::string(device) + up;
    Descriptor fd(
        OpenRetrying(AT_FDCWD, (dir + "/queue/rotational").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    char flag = '0';
    if (ReadSome(fd.get(), &flag, 1) != 1 || flag != '1') return false;
    // A virtual disk says it turns whatever lies behind it, and reads many
    // requests at once all the same.
    char driver[PATH_MAX];
    const ssize_t n = readlink((dir + "/device/driver").c_str(), driver, sizeof driver - 1);
    if (n > 0) {
      driver[n] = '\0';
      if (strstr(driver, "virtio") != nullptr) return false;
    }
    return true;
  }
  return false;
}

bool FileUnchanged(int handle, uint64_t size, const FileTimes& times) {
  struct stat st;
  return fstat(handle, &st) == 0 && StillAsRecorded(st, size, times);
}

namespace {

// A lease's break is told to its holder by SIGIO, whose default ends the
// process: a writer that opens the file while the lease is held must not.
bool IgnoreLeaseBreaks() {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGIO, &ignore, nullptr) == 0;
}

}  // namespace

namespace {

// How a read lease on the open file went: held, refused because someone
// has the file open for writing, or not to be had (another user's file
// without CAP_LEASE, a file system without leases).
enum class Lease { kHeld, kInUse, kNone };

Lease TakeReadLease(int handle) {
  static const bool breaksIgnored = IgnoreLeaseBreaks();
  if (!breaksIgnored) return Lease::kNone;
  int rc;
  do {
    rc = fcntl(handle, F_SETLEASE, F_RDLCK);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Lease::kHeld;
  return errno == EAGAIN || errno == EBUSY ? Lease::kInUse : Lease::kNone;
}

void GiveBackLease(int handle, Lease lease) {
  if (lease == Lease::kHeld) (void)fcntl(handle, F_SETLEASE, F_UNLCK);
}

}  // namespace

Settled FileSettled(int handle, uint64_t size, const FileTimes& times) {
  // The system gives a read lease only while nobody has the file open for
  // writing (a shared writable map holds it so). It is held over the look
  // at the times, so that a writer who came before is seen by them and one
  // who comes after by the lease; without one the times alone tell.
  const Lease lease = TakeReadLease(handle);
  if (lease == Lease::kInUse) return Settled::kInUse;
  const bool unchanged = FileUnchanged(handle, size, times);
  GiveBackLease(handle, lease);
  return unchanged ? Settled::kYes : Settled::kChanged;
}

SettledPair FilesSettledAlike(int copy, const FileTimes& copyTimes, int kept,
                              const FileTimes& keptTimes, uint64_t size, int* error) {
  *error = 0;
  // Both held before either is looked at: a writer of either, before or
  // during the look, is seen by its times, its lease or its bytes.
  const Lease keptLease = TakeReadLease(kept);
  if (keptLease == Lease::kInUse) return SettledPair::kKeptInUse;
  const Lease copyLease = TakeReadLease(copy);
  SettledPair verdict = SettledPair::kYes;
  struct stat c, k;
  if (copyLease == Lease::kInUse) {
    verdict = SettledPair::kInUse;
  } else if (fstat(copy, &c) != 0 || !StillAsRecorded(c, size, copyTimes)) {
    verdict = SettledPair::kChanged;
  } else if (fstat(kept, &k) != 0 || !StillAsRecorded(k, size, keptTimes)) {
    verdict = SettledPair::kKeptChanged;
  } else if (CoarseTimes(c, k)) {
    const int same = SameBytes(copy, kept, size);
    if (same < 0) *error = -same;
    verdict = same == 1   ? SettledPair::kYes
              : same == 0 ? SettledPair::kDiffer
                          : SettledPair::kFailed;
  }
  GiveBackLease(copy, copyLease);
  GiveBackLease(kept, keptLease);
  return verdict;
}

long long FileEndOffset(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

int FileTruncate(int handle, uint64_t size) {
  int rc;
  do {
    rc = ftruncate(handle, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int FileCreateTemp(const char* dir, const char* prefix, std::string* name) {
  const char* dirs[] = {dir, getenv("TMPDIR"), "/tmp"};
  return CreateTempInFirstUsable(dirs, sizeof dirs / sizeof dirs[0], prefix, name, CreateTempNamed);
}

long long FileReadAt(int handle, void* buffer, size_t size, uint64_t offset) {
  return ReadFully(buffer, size, [handle, offset](char* at, size_t count, size_t done) {
    ssize_t n;
    do {
      n = pread(handle, at, count, static_cast<off_t>(offset + done));
    } while (n < 0 && errno == EINTR);
    return static_cast<long long>(n);
  });
}

long long FileReadEndAt(int handle, void* buffer, size_t size, uint64_t offset) {
  ssize_t n;
  do {
    n = pread(handle, buffer, size + 1, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0 || static_cast<size_t>(n) >= size) return n;
  // Short of the end: the rest as FileReadAt reads it.
  const size_t done = static_cast<size_t>(n);
  long long rest =
      FileReadAt(handle, static_cast<char*>(buffer) + done, size + 1 - done, offset + done);
  return rest < 0 ? -1 : n + rest;
}

int FileDelete(const char* path) { return unlink(path) == 0 ? 0 : -1; }

}  // namespace

Status PosixPlatform::Close(FileHandle& handle) { return ReleaseHandle(handle); }

Result<FileHandle> PosixPlatform::OpenRead(const char* path) {
  return Opened(this, FileOpenRead(path));
}

Result<FileHandle> PosixPlatform::CreateTemp(const char* dir, const char* prefix,
                                             std::string* name) {
  return Opened(this, FileCreateTemp(dir, prefix, name));
}

Result<FileHandle> PosixPlatform::OpenRecorded(const char* path, const FileIdentity& identity,
                                               uint64_t size, const FileTimes& times) {
  bool changed = false;
  const int number = FileOpenRecorded(path, identity, size, times, &changed);
  return Recorded(this, number, changed);
}

Result<FileHandle> PosixPlatform::OpenHeldDir(const char* path) {
  return Opened(this, DirOpenHeld(path));
}

Result<FileHandle> PosixPlatform::OpenRecordedAt(const FileHandle& dir, const char* path,
                                                 size_t nameAt, const FileIdentity& identity,
                                                 uint64_t size, const FileTimes& times) {
  bool changed = false;
  const int number =
      FileOpenRecordedAt(NumberOf(dir), path, nameAt, identity, size, times, &changed);
  return Recorded(this, number, changed);
}

bool PosixPlatform::Unchanged(const FileHandle& file, uint64_t size, const FileTimes& times) {
  return FileUnchanged(NumberOf(file), size, times);
}

Status PosixPlatform::CheckSettled(const RecordedFile& file) {
  return CheckSettledWith(*this, file, FileSettled);
}

Status PosixPlatform::CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) {
  return CheckSettledBesideWith(*this, copy, kept, FilesSettledAlike);
}

Result<uint64_t> PosixPlatform::EndOffset(const FileHandle& file) {
  const long long end = FileEndOffset(NumberOf(file));
  if (end < 0) return Status::Error(StatusKind::kUnsupported, "no size");
  return static_cast<uint64_t>(end);
}

Status PosixPlatform::Truncate(const FileHandle& file, uint64_t size) {
  return StatusOf(FileTruncate(NumberOf(file), size));
}

bool PosixPlatform::StorageTurns(const char* path) { return ::StorageTurns(path); }

void PosixPlatform::AdviseSequential(const FileHandle& file) {
  FileAdviseSequential(NumberOf(file));
}

void PosixPlatform::AdviseReadSoon(const FileHandle& file, uint64_t offset, uint64_t length) {
  FileAdviseReadSoon(NumberOf(file), offset, length);
}

Result<size_t> PosixPlatform::Read(const FileHandle& file, void* buffer, size_t size) {
  return CountRead(ReadHandle(NumberOf(file), buffer, size));
}

Result<size_t> PosixPlatform::ReadAt(const FileHandle& file, void* buffer, size_t size,
                                     uint64_t offset) {
  return CountRead(FileReadAt(NumberOf(file), buffer, size, offset));
}

Result<EndRead> PosixPlatform::ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                                         uint64_t offset) {
  return EndReadOf(FileReadEndAt(NumberOf(file), buffer, size, offset), size);
}

Status PosixPlatform::Write(const FileHandle& file, const void* data, size_t size) {
  return StatusOf(WriteHandle(NumberOf(file), file.Text(), data, size));
}

Status PosixPlatform::Delete(const char* path) { return StatusOf(FileDelete(path)); }

Result<bool> PosixPlatform::PathTaken(const char* path) {
  struct stat st;
  if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Nothing by that name, or a file where a directory of the way would be.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return ErrnoStatus();
}
