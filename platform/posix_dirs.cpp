// POSIX: reading directories, the current directory and its chain of
// ancestors.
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
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_internal.h"

using namespace posix;

namespace {

// A directory being read: its handle and the entries the system gave last,
// read with getdents64 into a buffer of its own. A DIR of the C library
// would check the handle once more (an fstat and two fcntl calls) at every
// directory of the walk, where the walk has just checked it.
class DirStream final : public SystemState {
 public:
  DirStream(int handle, unsigned char* entries)
      : SystemState(Kind::kDirectory), fd(handle), buffer(entries) {}
  ~DirStream() override {
    if (fd >= 0) close(fd);
    delete[] buffer;
  }
  int CloseWith(long long) override {
    const int closing = fd;
    fd = -1;
    return CloseDescriptor(closing);
  }
  // The next entry: nullptr at the end (errno 0) or on a failure (errno set).
  // Entries of inode 0 (deleted, on some file systems) are passed over, as
  // the C library's readdir does.
  const struct dirent64* Next() {
    for (;;) {
      if (at == end) {
        ssize_t got;
        do {
          got = getdents64(fd, buffer, kBufferBytes);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
          if (got == 0) errno = 0;
          return nullptr;
        }
        at = 0;
        end = static_cast<size_t>(got);
      }
      const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_ino != 0) return entry;
    }
  }

  // As much as the C library's own streams take at once.
  static constexpr size_t kBufferBytes = 32768;
  int fd;

 private:
  unsigned char* buffer;  // kBufferBytes, aligned for the entries (new[])
  size_t at = 0;          // the next entry in it
  size_t end = 0;         // the end of what the last read gave
};

void FillFromStat(const struct stat& st, DirEntry* entry) {
  if (S_ISDIR(st.st_mode)) {
    entry->kind = EntryKind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    entry->kind = EntryKind::kFile;
    entry->size = static_cast<uint64_t>(st.st_size);
    entry->identity = IdentityOf(st);
    entry->links = static_cast<uint64_t>(st.st_nlink);
    entry->times = TimesOf(st);
  } else {
    entry->kind = EntryKind::kOther;
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Directories.

std::unique_ptr<SystemState> DirOpen(const SystemState* parent, const char* name,
                                     FileIdentity* identity, long long* number) {
  const int at = parent != nullptr ? static_cast<const DirStream*>(parent)->fd : AT_FDCWD;
  int fd = OpenRetrying(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    CloseAfterFailure(fd, errno);
    return nullptr;
  }
  unsigned char* entries = new (std::nothrow) unsigned char[DirStream::kBufferBytes];
  std::unique_ptr<DirStream> stream(entries ? new (std::nothrow) DirStream(fd, entries) : nullptr);
  if (!stream) {
    delete[] entries;
    CloseAfterFailure(fd, ENOMEM);
    return nullptr;
  }
  if (identity) *identity = IdentityOf(st);
  *number = fd;
  return stream;
}

int DirNext(SystemState* state, DirEntry* entry) {
  if (state == nullptr) {
    errno = EBADF;
    return -1;
  }
  DirStream* dir = static_cast<DirStream*>(state);
  const int handle = dir->fd;
  for (;;) {
    const struct dirent64* d = dir->Next();
    if (!d) return errno ? -1 : 0;
    entry->name = d->d_name;
    entry->kind = EntryKind::kOther;
    entry->size = 0;
    entry->identity = FileIdentity();
    entry->links = 1;
    entry->times = FileTimes();
    if (d->d_type == DT_DIR) {
      entry->kind = EntryKind::kDirectory;
      return 1;
    }
    if (d->d_type != DT_REG && d->d_type != DT_UNKNOWN) return 1;
    struct stat st;
    if (fstatat(handle, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since readdir
      // A directory that can be listed but not entered: a file, or what
      // might be one, that nothing can be recorded of.
      entry->kind = EntryKind::kUnreadable;
      return 1;
    }
    FillFromStat(st, entry);
    return 1;
  }
}

}  // namespace

Result<FileHandle> PosixPlatform::OpenDir(const FileHandle& parent, const char* name,
                                          FileIdentity* identity) {
  return OpenDirWith(this, parent, name, identity, DirOpen);
}

Result<bool> PosixPlatform::DirNext(FileHandle& dir, DirEntry* entry) {
  return DirNextWith(dir, entry, ::DirNext);
}

Result<DirChain> PosixPlatform::CurrentDirChain() {
  DirChain chain;
  std::vector<FileIdentity>& up = chain.identities;
  // Path handles: the climb needs no read permission, only the way up.
  Descriptor dir(OpenRetrying(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0) return ErrnoStatus();
  up.push_back(IdentityOf(st));
  for (;;) {
    Descriptor parent(OpenRetrying(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0 || fstat(parent.get(), &st) != 0) return chain;
    // The root is its own parent.
    if (IdentityOf(st) == up.back()) break;
    up.push_back(IdentityOf(st));
    dir.reset(parent.release());
  }
  chain.reachesRoot = true;
  return chain;
}

Result<std::string> PosixPlatform::CurrentDir() {
  std::string path;
  if (!CurrentDirGrowing(&path, PATH_MAX, size_t(1) << 24, getcwd)) return ErrnoStatus();
  return path;
}

Status PosixPlatform::ChangeDir(const char* path) { return StatusOf(chdir(path) == 0 ? 0 : -1); }

Result<FileHandle> PosixPlatform::SaveCurrentDir() {
  // A path handle needs no read permission on the directory.
  int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return Opened(this, fd);
}

Status PosixPlatform::RestoreCurrentDir(const FileHandle& saved) {
  if (!saved.IsOpen()) return ErrorStatus(EBADF);
  return StatusOf(saved.Number() >= 0 && fchdir(static_cast<int>(saved.Number())) == 0 ? 0 : -1);
}

int PosixPlatform::CurrentDrive() { return 0; }

Status PosixPlatform::ChangeDrive(int) { return ErrorStatus(EINVAL); }
