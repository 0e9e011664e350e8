// The inside of the POSIX layer: what its files share (descriptors,
// opening without links, the trusted walk, file metadata). Used by the
// posix_*.cpp files only.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform_shared.h"

// The Platform of this system (platform.h says what each call does),
// implemented in the files of this system beside the work each call does.
class PosixPlatform final : public Platform {
 public:
  // Lets the process open as many files as the system allows (the walk and
  // the readers hold many at once), and bounds the allocator's arenas
  // (kMemoryArenas) so that the address space stays in proportion to what
  // the threads use. Made once, in main(), before any thread is started.
  PosixPlatform();

  Status Close(FileHandle& handle) override;
  Result<FileHandle> OpenAppendText(const char* path) override;
  Result<FileHandle> OpenRead(const char* path) override;
  Result<FileHandle> CreateTemp(const char* dir, const char* prefix, std::string* name) override;
  Result<FileHandle> OpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                                  const FileTimes& times) override;
  Result<FileHandle> OpenHeldDir(const char* path) override;
  Result<FileHandle> OpenRecordedAt(const FileHandle& dir, const char* path, size_t nameAt,
                                    const FileIdentity& identity, uint64_t size,
                                    const FileTimes& times) override;
  bool Unchanged(const FileHandle& file, uint64_t size, const FileTimes& times) override;
  Status CheckSettled(const RecordedFile& file) override;
  Status CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) override;
  Result<uint64_t> EndOffset(const FileHandle& file) override;
  Status Truncate(const FileHandle& file, uint64_t size) override;
  bool StorageTurns(const char* path) override;
  void AdviseSequential(const FileHandle& file) override;
  void AdviseReadSoon(const FileHandle& file, uint64_t offset, uint64_t length) override;
  bool OnlyAdministratorCanRemove(const RecordedFile& file) override;
  Result<size_t> Read(const FileHandle& file, void* buffer, size_t size) override;
  Result<size_t> ReadAt(const FileHandle& file, void* buffer, size_t size,
                        uint64_t offset) override;
  Result<EndRead> ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                            uint64_t offset) override;
  Status Write(const FileHandle& file, const void* data, size_t size) override;
  Status Delete(const char* path) override;
  Result<bool> PathTaken(const char* path) override;
  Result<BesideFile> CreateBeside(const char* path, std::string* tempName) override;
  Status RenameBeside(const FileHandle& dir, const char* tempName, const char* path) override;
  Status DeleteBeside(const FileHandle& dir, const char* tempName) override;
  Status RenameNoReplace(const char* from, const char* to) override;
  Status DeleteListed(const char* path) override;
  Status CheckListed(const char* path) override;
  ReplaceOutcome LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                          const ReplaceGate& gate) override;
  ReplaceOutcome ShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                              const ReplaceGate& gate) override;
  Result<FileHandle> OpenList(const char* path) override;
  Result<FileHandle> OpenStdInList() override;
  int ListGetByte(FileHandle& list) override;
  Status ListFailure(const FileHandle& list) override;
  Result<FileHandle> OpenDir(const FileHandle& parent, const char* name,
                             FileIdentity* identity) override;
  Result<bool> DirNext(FileHandle& dir, DirEntry* entry) override;
  Result<DirChain> CurrentDirChain() override;
  Result<std::vector<OverlayMount>> ReadOverlayMounts() override;
  Result<ViewKind> ViewKindOf(const FileHandle& dir) override;
  Result<std::vector<FileIdentity>> MountedWithin(const std::string& dir,
                                                  const FileIdentity& dirIdentity) override;
  Result<std::string> CurrentDir() override;
  Status ChangeDir(const char* path) override;
  Result<FileHandle> SaveCurrentDir() override;
  Status RestoreCurrentDir(const FileHandle& saved) override;
  int CurrentDrive() override;
  Status ChangeDrive(int drive) override;
  ~PosixPlatform() override;

 private:
  // A directory reached from the root, one name at a time, through
  // directories only root can change: the path that reached it (up to and
  // with its last separator) and the chain walked, from "/" to it, held
  // open so that their identities stay theirs while remembered.
  struct RootOnlyChain {
    std::string dirPath;
    std::vector<int> chain;
  };
  // Whether the chain remembered for dirPath ends at the directory dir
  // (held, with its status dirStat) and still passes the walk's checks.
  bool RootOnlyChainHolds(const std::string& dirPath, const struct stat& dirStat);
  // Remembers chain (taking its descriptors) for dirPath, forgetting the
  // oldest chain when kMostRootOnlyChains are held.
  void RememberRootOnlyChain(const std::string& dirPath, std::vector<int> chain);

  static constexpr size_t kMostRootOnlyChains = 32;
  // The deepest chain remembered (directories below "/"): the chains hold
  // at most 32 x 17 descriptors, which the run's other opens never miss; a
  // deeper path is walked holding two at a time, each time.
  static constexpr size_t kDeepestRootOnlyChain = 16;
  std::mutex RootOnlyLock;
  std::vector<RootOnlyChain> RootOnlyChains;  // guarded by RootOnlyLock
  size_t OldestRootOnlyChain = 0;             // guarded by RootOnlyLock
};

namespace posix {

// Opens path relative to the directory handle at (AT_FDCWD: the current
// directory), retrying when interrupted; the descriptor or -1.
int OpenRetrying(int at, const char* path, int flags, mode_t mode = 0);
// Closes fd after a failure, keeping the errno of that failure; returns -1.
int CloseAfterFailure(int fd, int error);

// A descriptor closed when the object goes away.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : Fd(fd) {}
  ~Descriptor() {
    if (Fd >= 0) close(Fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return Fd; }
  void reset(int fd) {
    if (Fd >= 0) close(Fd);
    Fd = fd;
  }
  int release() {
    int fd = Fd;
    Fd = -1;
    return fd;
  }

 private:
  int Fd;
};

FileIdentity IdentityOf(const struct stat& st);
FileTimes TimesOf(const struct stat& st);
// Still a regular file of size bytes and, when they are known, those times.
bool StillAsRecorded(const struct stat& st, uint64_t size, const FileTimes& times);
// True when the file system may keep a time of either file no finer than a
// millisecond (ext4 with small inodes keeps seconds, FAT two seconds): a
// write in the same tick as the comparison would leave the times as they
// were.
bool CoarseTimes(const struct stat& a, const struct stat& b);
// 1 when the open files read alike over size bytes, 0 when they differ, or
// minus an errno value.
int SameBytes(int a, int b, uint64_t size);

// Opens path with flags, never through a symbolic link.
int OpenWithoutLinks(const char* path, int flags);
// True when uid may be trusted with a link we follow: the caller or root.
bool TrustedOwner(uid_t uid);
// At most this many symbolic links are followed for one name, as by the
// kernel itself.
constexpr int kMostLinksFollowed = 40;
// Reads the target of the symbolic link open as link (O_PATH) into target
// (PATH_MAX bytes); its length, or -1.
ssize_t ReadLinkTarget(int link, char* target);
// True when the file is the caller's or root's and nobody else may write it.
bool TrustedFile(const struct stat& st);

// Why a step of a walk from the directory dir into its entry (a directory
// entered or a symbolic link followed) is not safe, or empty when it is.
// A step is unsafe when a non-root user other than the caller can rename
// the entries of dir (its owner is such a user, or dir is writable by its
// group or by others without the sticky bit) and the entry could have been
// put there by that user without being theirs: any entry of a directory
// that others may write, an entry of another owner than dir's in a
// directory of such an owner. name is the entry's name, for the reason.
std::string UnsafeStep(const struct stat& dir, const struct stat& entry, const char* name);
// The user uid as a reason names them: "nobody (uid 65534)", or "uid N".
std::string UserName(uid_t uid);
// True when st is a pipe or character device that the process holds.
bool HeldByProcess(int fd, const struct stat& st);

// A path walked to the directory that holds its last name.
struct TrustedPlace {
  Descriptor dir;      // that directory, held (O_PATH)
  std::string last;    // the last name, relative to dir
  bool kernelFollows;  // last is a trusted link of /proc, which only the
                       // kernel can follow (/dev/stdout leads there)
  bool refused;        // a directory or link on the way is not trusted
  // Why the walk failed, for the user, when it was for want of trust or of
  // a directory on the way (naming it); empty when errno alone tells.
  std::string why;
};

// Walks path one name at a time from the root (for a relative path, from the
// current directory, whose own ancestors are checked first), each directory
// opened relative to the one before without following a link and checked
// with TrustedDirectory, so that what is checked is what is used. A
// symbolic link on the way, and with followLast one at the last name, is
// followed only when the caller or root owns it: its target takes its place
// in what is left to walk, or inside /proc (whose links name a process's
// own descriptors and directories) the kernel follows it. True with place
// filled; false with errno, and place->refused when trust failed.
bool WalkTrusted(const char* path, bool followLast, TrustedPlace* place);

// 1 when the open file or directory fd lies on an overlay file system, 0
// when not, -1 on an error (posix_overlay.cpp).
int OnOverlayFileSystem(int fd);

// Fills set with the signals that end or stop the process.
void FillSignalSet(sigset_t* set);
// Runs f with the cleanup signals held back, so a handler never sees the
// mode half changed.
template <typename F>
void WithSignalsBlocked(F f) {
  sigset_t set, old;
  FillSignalSet(&set);
  sigprocmask(SIG_BLOCK, &set, &old);
  f();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace posix
