// POSIX implementation of the platform services (Linux first).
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

#include "platform/platform.h"
#include "platform/platform_shared.h"

const char kPathSeparator = '/';
const size_t kLongestPath = PATH_MAX;
const bool kNamesMayHoldCtrlZ = true;

namespace {

// Opens path relative to the directory handle at (AT_FDCWD: the current
// directory), retrying when interrupted; the descriptor or -1.
int OpenRetrying(int at, const char* path, int flags, mode_t mode = 0) {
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

// ---------------------------------------------------------------------------
// Console output and the terminal mode.

constexpr int kNotOpened = -2;
int ConsoleFd = kNotOpened;
int StdOutIsTerminal = -1;  // -1: not yet known
int StdInIsTerminal = -1;

int TtyIn = kNotOpened;
struct termios SavedMode;
// Written from signal handlers too.
volatile sig_atomic_t ModeWanted = 0;   // the key poll asked for its input mode
volatile sig_atomic_t ModeApplied = 0;  // that mode is in effect now
// The files an ending signal deletes: slot 0 is the run's temporary file,
// the others are RegisterCleanupFile's.
const char* volatile FilesToDelete[1 + kMaxCleanupFiles] = {};

bool IsForeground() {
  pid_t group = tcgetpgrp(TtyIn);
  return group < 0 || group == getpgrp();
}

int SetMode(const struct termios* mode) {
  int rc;
  do {
    rc = tcsetattr(TtyIn, TCSANOW, mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Puts the terminal into non-canonical, no-echo input when that is wanted
// and this process is in the foreground. Async-signal-safe.
void ApplyMode() {
  if (!ModeWanted || ModeApplied || TtyIn < 0 || !IsForeground()) return;
  struct termios mode;
  if (tcgetattr(TtyIn, &mode) != 0) return;
  SavedMode = mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  if (SetMode(&mode) == 0) ModeApplied = 1;
}

// Gives the terminal back the mode it had. Async-signal-safe.
void RestoreMode() {
  if (!ModeApplied) return;
  SetMode(&SavedMode);
  ModeApplied = 0;
}

void FillSignalSet(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGQUIT);
  sigaddset(set, SIGTSTP);
  sigaddset(set, SIGCONT);
}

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

void RestoreTerminal() {
  WithSignalsBlocked([] {
    ModeWanted = 0;
    RestoreMode();
  });
}

void AtExit() {
  ConsoleBufferEnd();
  RestoreTerminal();
}

void EnsureAtExit() { RegisterAtExitOnce(AtExit); }

// ---------------------------------------------------------------------------
// Key input.

unsigned char KeyQueue[256];
size_t KeyHead = 0;
size_t KeyTail = 0;

bool KeysEmpty() { return KeyHead == KeyTail; }

// Moves the bytes waiting at the terminal into the queue; never blocks.
void FillKeys() {
  if (KeyHead == KeyTail) KeyHead = KeyTail = 0;
  if (KeyTail == sizeof KeyQueue && KeyHead > 0) {
    memmove(KeyQueue, KeyQueue + KeyHead, KeyTail - KeyHead);
    KeyTail -= KeyHead;
    KeyHead = 0;
  }
  if (KeyTail == sizeof KeyQueue) return;
  long long n = ReadSome(TtyIn, KeyQueue + KeyTail, sizeof KeyQueue - KeyTail);
  if (n > 0) KeyTail += static_cast<size_t>(n);
}

// The next queued byte, fetching what the terminal holds when the queue is
// empty; -1 when there is none.
int NextKeyByte(bool take) {
  if (KeysEmpty()) FillKeys();
  if (KeysEmpty()) return -1;
  int c = KeyQueue[KeyHead];
  if (take) ++KeyHead;
  return c;
}

// Consumes the rest of an escape sequence whose ESC has been taken.
void SkipEscapeSequence() {
  int c = NextKeyByte(true);
  if (c == '[') {
    c = NextKeyByte(false);
    if (c == '[') {  // "ESC [ [ A": function keys of the Linux console
      NextKeyByte(true);
      NextKeyByte(true);
      return;
    }
    // Parameter and intermediate bytes, then one final byte.
    while ((c = NextKeyByte(true)) >= 0x20 && c <= 0x3f) {
    }
    while (c >= 0x20 && c <= 0x2f) c = NextKeyByte(true);
  } else if (c == 'O') {
    NextKeyByte(true);
  }
}

void OpenTtyIn() {
  TtyIn = open("/dev/tty", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (TtyIn < 0) {
    TtyIn = -1;
    return;
  }
  struct termios mode;
  if (tcgetattr(TtyIn, &mode) == 0) ModeWanted = 1;
}

// ---------------------------------------------------------------------------
// Signals.

void OnEndingSignal(int sig) {
  int saved = errno;
  RestoreMode();
  for (const char* volatile& slot : FilesToDelete) {
    const char* path = slot;
    if (path) unlink(path);
  }
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

void InstallHandler(int sig, void (*handler)(int), bool keepIgnored) {
  struct sigaction action;
  if (keepIgnored && sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  FillSignalSet(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

void OnStop(int) {
  int saved = errno;
  RestoreMode();
  signal(SIGTSTP, SIG_DFL);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, &old);
  raise(SIGTSTP);  // stops here until continued
  sigprocmask(SIG_SETMASK, &old, nullptr);
  InstallHandler(SIGTSTP, OnStop, false);
  ApplyMode();
  errno = saved;
}

void OnContinue(int) {
  int saved = errno;
  ApplyMode();
  errno = saved;
}

// ---------------------------------------------------------------------------
// Directories.

bool NoFileLimitRaised = false;

void RaiseFileLimit() {
  if (NoFileLimitRaised) return;
  NoFileLimitRaised = true;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  // An unlimited hard limit is refused as a soft limit: take the most the
  // kernel commonly allows instead.
  const rlim_t kCommonMost = 1048576;
  if (soft < kCommonMost && kCommonMost < limit.rlim_max) {
    limit.rlim_cur = kCommonMost;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

FdTable<DIR*> Dirs;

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

// ---------------------------------------------------------------------------
// Opening without symbolic links.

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

// -1 while unknown, 0 when the kernel has no openat2, 1 when it has; the
// search's readers share it.
std::atomic<int> HasOpenat2{-1};

// openat2 with every symbolic link refused: the descriptor, -1 with errno,
// or -2 when the kernel lacks the call.
int OpenBeneathNoLinks(const char* path, int flags) {
  if (HasOpenat2 == 0) return -2;
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM) && HasOpenat2 < 0) {
    HasOpenat2 = 0;  // an old kernel, or a filter that refuses the call
    return -2;
  }
  if (fd >= 0) HasOpenat2 = 1;
  return static_cast<int>(fd);
}

// Opens path one directory at a time, each without following a link, and its
// last part with flags and O_NOFOLLOW: works for paths of any length.
int OpenByComponents(const char* path, int flags) {
  Descriptor dir(path[0] == '/' ? OpenRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                : OpenRetrying(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  std::string part;
  const char* p = path;
  for (;;) {
    while (*p == '/') ++p;
    const char* end = strchr(p, '/');
    if (end == nullptr) break;
    part.assign(p, static_cast<size_t>(end - p));
    p = end;
    while (*p == '/') ++p;
    if (*p == '\0') break;  // a trailing separator: part is the last name
    int next = OpenRetrying(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    dir.reset(next);
    part.clear();
  }
  const char* last = part.empty() ? p : part.c_str();
  if (*last == '\0') last = ".";
  return OpenRetrying(dir.get(), last, flags | O_NOFOLLOW);
}

// Opens path with flags, never through a symbolic link.
int OpenWithoutLinks(const char* path, int flags) {
  if (strlen(path) < PATH_MAX) {
    int fd = OpenBeneathNoLinks(path, flags);
    if (fd != -2) return fd;
  }
  return OpenByComponents(path, flags);
}

// True when uid may be trusted with a link we follow: the caller or root.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// At most this many symbolic links are followed for one name, as by the
// kernel itself.
constexpr int kMostLinksFollowed = 40;

// Reads the target of the symbolic link open as link (O_PATH) into target
// (PATH_MAX bytes); its length, or -1.
ssize_t ReadLinkTarget(int link, char* target) {
  const ssize_t length = readlinkat(link, "", target, PATH_MAX);
  if (length == 0) errno = ENOENT;
  if (length == PATH_MAX) errno = ENAMETOOLONG;
  return length > 0 && length < PATH_MAX ? length : -1;
}

// True when a directory can be changed by nobody but the caller and root:
// theirs, and writable by no one else unless sticky (where no one renames or
// removes another user's entries).
bool TrustedDirectory(const struct stat& st) {
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return S_ISDIR(st.st_mode) && TrustedOwner(st.st_uid) &&
         (!othersWrite || (st.st_mode & S_ISVTX) != 0);
}

// True when the file is the caller's or root's and nobody else may write it.
bool TrustedFile(const struct stat& st) {
  return TrustedOwner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool OnFileSystem(int fd, unsigned long type) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == type;
}

// True when st is a pipe or character device that the process holds: one
// of the standard descriptors, or a pipe without a name (only reached
// through a process's own descriptors in /proc).
bool HeldByProcess(int fd, const struct stat& st) {
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return false;
  if (S_ISFIFO(st.st_mode) && OnFileSystem(fd, PIPEFS_MAGIC)) return true;
  for (int own = 0; own <= 2; ++own) {
    struct stat held;
    if (fstat(own, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) return true;
  }
  return false;
}

// Opens dir (O_PATH) when it is a trusted directory: the handle, or -1 with
// *refused set when it is not trusted.
int OpenTrustedDirAt(int at, const char* name, int flags, bool* refused) {
  Descriptor dir(OpenRetrying(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags));
  struct stat st;
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0) return -1;
  if (!TrustedDirectory(st)) {
    *refused = true;
    errno = EACCES;
    return -1;
  }
  return dir.release();
}

// The directory name (relative to from, followed however the kernel follows
// it), when it and every directory above it up to the root is trusted: so
// also where no path from the root was walked, as for the current directory
// or a directory reached through a link of /proc.
int OpenTrustedWithAncestors(int from, const char* name, bool* refused) {
  Descriptor start(OpenTrustedDirAt(from, name, 0, refused));
  if (start.get() < 0) return -1;
  Descriptor at(OpenRetrying(start.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; at.get() >= 0 && depth < 4096; ++depth) {
    struct stat here, up;
    Descriptor parent(OpenTrustedDirAt(at.get(), "..", 0, refused));
    if (parent.get() < 0 || fstat(at.get(), &here) != 0 || fstat(parent.get(), &up) != 0) return -1;
    if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) return start.release();
    at.reset(parent.release());
  }
  return -1;
}

// A path walked to the directory that holds its last name.
struct TrustedPlace {
  Descriptor dir;      // that directory, held (O_PATH)
  std::string last;    // the last name, relative to dir
  bool kernelFollows;  // last is a trusted link of /proc, which only the
                       // kernel can follow (/dev/stdout leads there)
  bool refused;        // a directory or link on the way is not trusted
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
bool WalkTrusted(const char* path, bool followLast, TrustedPlace* place) {
  place->kernelFollows = false;
  place->refused = false;
  std::string rest = path;
  if (rest.empty()) {
    errno = ENOENT;
    return false;
  }
  place->dir.reset(rest[0] == '/' ? OpenTrustedDirAt(AT_FDCWD, "/", 0, &place->refused)
                                  : OpenTrustedWithAncestors(AT_FDCWD, ".", &place->refused));
  if (place->dir.get() < 0) return false;
  size_t at = 0;
  int linksFollowed = 0;
  for (;;) {
    while (at < rest.size() && rest[at] == '/') ++at;
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    size_t next = end;
    while (next < rest.size() && rest[next] == '/') ++next;
    const std::string name = rest.substr(at, end - at);
    const bool isLast = next == rest.size();
    if (isLast && (name.empty() || next != end)) {
      errno = EISDIR;  // "/" or a name ending in a separator
      return false;
    }
    const int dir = place->dir.get();
    struct stat st;
    if (isLast) {
      place->last = name;
      if (!followLast || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(st.st_mode))
        return true;
    } else if (name == ".") {
      at = next;
      continue;
    }
    Descriptor entry(OpenRetrying(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0 || fstat(entry.get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode) && !isLast) {
      if (!TrustedDirectory(st)) {
        place->refused = true;
        errno = EACCES;
        return false;
      }
      place->dir.reset(entry.release());
      at = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (isLast) return true;  // no longer a link: the open finds what it is
      errno = ENOTDIR;
      return false;
    }
    if (!TrustedOwner(st.st_uid)) {
      place->refused = true;
      errno = EACCES;
      return false;
    }
    if (++linksFollowed > kMostLinksFollowed) {
      errno = ELOOP;
      return false;
    }
    if (OnFileSystem(dir, PROC_SUPER_MAGIC)) {
      if (isLast) {
        place->kernelFollows = true;
        return true;
      }
      // The directory the link leads to was reached by no walk from the
      // root (/proc/self/cwd, a descriptor's directory): its ancestors are
      // checked by climbing.
      place->dir.reset(OpenTrustedWithAncestors(dir, name.c_str(), &place->refused));
      if (place->dir.get() < 0) return false;
      at = next;
      continue;
    }
    char target[PATH_MAX];
    const ssize_t length = ReadLinkTarget(entry.get(), target);
    if (length < 0) return false;
    // What is left becomes the target, then the names after the link.
    rest = std::string(target, static_cast<size_t>(length)) + rest.substr(end);
    at = 0;
    if (target[0] == '/') {
      place->dir.reset(OpenTrustedDirAt(AT_FDCWD, "/", 0, &place->refused));
      if (place->dir.get() < 0) return false;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// What platform_shared.cpp asks of this platform.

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

uint64_t RandomNumber() {
  uint64_t number = 0;
  if (getrandom(&number, sizeof number, 0) == static_cast<ssize_t>(sizeof number)) return number;
  // Without the kernel's generator: the clock and the process, mixed.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  number = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30);
  return (number ^ static_cast<uint64_t>(getpid())) * 0x9E3779B97F4A7C15ull;
}

// Linux releases the descriptor even when close reports an error, so it is
// never closed a second time.
int CloseDescriptor(int handle) { return close(handle); }

int OpenListFile(const char* path, ListProblem* problem) {
  TrustedPlace place;
  if (!WalkTrusted(path, true, &place)) {
    if (place.refused) *problem = ListProblem::kUnsafePlace;
    return -1;
  }
  Descriptor fd(
      OpenRetrying(place.dir.get(), place.last.c_str(),
                   O_RDONLY | O_CLOEXEC | O_NOCTTY | (place.kernelFollows ? 0 : O_NOFOLLOW)));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (!TrustedFile(st) && !HeldByProcess(fd.get(), st)) {
    *problem = ListProblem::kUnsafeFile;
    errno = EACCES;
    return -1;
  }
  return fd.release();
}

void WriteConsoleDevice(const char* data, size_t size) { WriteAll(ConsoleFd, data, size); }

bool StdOutSharesConsole() {
  if (StdOutIsTerminal < 0) StdOutIsTerminal = isatty(STDOUT_FILENO) ? 1 : 0;
  return StdOutIsTerminal != 0;
}

void PrepareStdOut() {}

void StdOutBytes(const char* data, size_t size) { fwrite(data, 1, size, stdout); }

// ---------------------------------------------------------------------------
// Console.

void ConsoleWrite(const char* data, size_t size) {
  if (ConsoleFd == kNotOpened) {
    EnsureAtExit();
    ConsoleFd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (ConsoleFd < 0) ConsoleFd = -1;
  }
  if (ConsoleFd < 0 || size == 0) return;
  ConsoleBufferWrite(data, size);
}

int ConsolePollKey() {
  ConsoleFlush();
  if (TtyIn == kNotOpened) {
    EnsureAtExit();
    OpenTtyIn();
  }
  if (TtyIn < 0) return -1;
  if (!ModeApplied) WithSignalsBlocked(ApplyMode);
  // A process in the background reads nothing: the keys are not its own.
  if (KeysEmpty() && !IsForeground()) return -1;
  int c = NextKeyByte(true);
  if (c != kKeyEsc) return c;
  int next = NextKeyByte(false);
  if (next < 0 || next == kKeyEsc) return kKeyEsc;
  SkipEscapeSequence();
  return kOtherKey;
}

// ---------------------------------------------------------------------------
// Standard streams.

int StdInGetChar() {
  ConsoleFlush();
  // A read from the terminal waits for a whole, echoed line; the key poll
  // puts its own mode back at the next poll.
  if (StdInIsTerminal < 0) StdInIsTerminal = isatty(STDIN_FILENO) ? 1 : 0;
  if (ModeApplied && StdInIsTerminal) WithSignalsBlocked(RestoreMode);
  int c = getc(stdin);
  return c == EOF ? -1 : c;
}

// ---------------------------------------------------------------------------
// File handles.

int FileOpenAppendText(const char* path) {
  // Non-blocking, so that a FIFO put at the name cannot hold the open up.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  TrustedPlace place;
  if (!WalkTrusted(path, true, &place)) return -1;
  Descriptor fd(OpenRetrying(place.dir.get(), place.last.c_str(),
                             flags | (place.kernelFollows ? 0 : O_NOFOLLOW), 0666));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) &&
      !(S_ISFIFO(st.st_mode) && HeldByProcess(fd.get(), st))) {
    errno = EINVAL;
    return -1;
  }
  if (fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return -1;
  return KeepAsTextHandle(fd.release());
}

int FileOpenRead(const char* path) {
  int fd = OpenRetrying(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return CloseAfterFailure(fd, errno);
  // Only a regular file: a FIFO or device put under the name since the scan
  // must not block the reader.
  // O_NONBLOCK stays: it has no effect on a regular file's reads.
  if (!S_ISREG(st.st_mode)) return CloseAfterFailure(fd, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  SetTextHandle(fd, false);
  return fd;
}

namespace {

// The checks of a recorded file on its open handle fd (-1 when the open
// failed, errno telling why); returns the handle or -1.
int CheckRecordedOpen(int opened, const FileIdentity& identity, uint64_t size,
                      const FileTimes& times, OpenCheck* check) {
  Descriptor fd(opened);
  if (fd.get() < 0) {
    // ELOOP: a link where the walk saw a file; ENOTDIR: where it saw a
    // directory, something else now.
    *check = errno == ELOOP || errno == ENOTDIR ? OpenCheck::kChanged : OpenCheck::kCannotOpen;
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *check = OpenCheck::kCannotOpen;
    return -1;
  }
  const bool known = identity.device != 0 || identity.inode != 0;
  if (!StillAsRecorded(st, size, times) || (known && !(IdentityOf(st) == identity))) {
    *check = OpenCheck::kChanged;
    return -1;
  }
  // O_NONBLOCK stays: it has no effect on a regular file's reads.
  SetTextHandle(fd.get(), false);
  *check = OpenCheck::kOpened;
  return fd.release();
}

constexpr int kRecordedOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

int FileOpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                     const FileTimes& times, OpenCheck* check) {
  return CheckRecordedOpen(OpenWithoutLinks(path, kRecordedOpenFlags), identity, size, times,
                           check);
}

int DirOpenHeld(const char* path) {
  return OpenWithoutLinks(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int FileOpenRecordedAt(int dir, const char* path, size_t nameAt, const FileIdentity& identity,
                       uint64_t size, const FileTimes& times, OpenCheck* check) {
  if (dir < 0) return FileOpenRecorded(path, identity, size, times, check);
  // One name, no separator in it: only that name could be a link.
  return CheckRecordedOpen(OpenRetrying(dir, path + nameAt, kRecordedOpenFlags | O_NOFOLLOW),
                           identity, size, times, check);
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

long long FileRead(int handle, void* buffer, size_t size) {
  return ReadHandle(handle, buffer, size);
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

int FileWrite(int handle, const void* data, size_t size) { return WriteHandle(handle, data, size); }

int FileClose(int handle) { return CloseHandleOf(handle); }

int FileDelete(const char* path) { return unlink(path) == 0 ? 0 : -1; }

bool PathTaken(const char* path) {
  struct stat st;
  return fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int FileCreateBeside(const char* path, std::string* tempName, int* dir) {
  tempName->clear();
  *dir = -1;
  const char* slash = strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (!IsFileName(name)) return -1;
  TrustedPlace place;
  if (!WalkTrusted(path, false, &place)) return -1;
  struct stat st;
  if (fstatat(place.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  // The temporary name is made in the directory held, whatever its path
  // names by the time of the create.
  const int held = place.dir.get();
  const std::string dirName = slash == nullptr ? std::string(".")
                              : slash == path
                                  ? std::string("/")
                                  : std::string(path, static_cast<size_t>(slash - path));
  const int handle =
      CreateBesideIn(dirName, name, tempName, [held](const char* whole, int* created) {
        const char* last = strrchr(whole, '/');
        *created = OpenRetrying(held, last != nullptr ? last + 1 : whole,
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (*created >= 0) return TempAttempt::kCreated;
        return errno == EEXIST || errno == ELOOP ? TempAttempt::kTaken : TempAttempt::kFailed;
      });
  if (handle >= 0) *dir = place.dir.release();
  return handle;
}

namespace {

// The last name of path.
const char* LastName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int FileRenameBeside(int dir, const char* tempName, const char* path) {
  if (dir < 0) return FileRenameNoReplace(tempName, path);
  const char* from = LastName(tempName);
  const char* to = LastName(path);
  if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without that rename: a link, too, is made only at a free
  // name.
  if (linkat(dir, from, dir, to, 0) != 0) return -1;
  unlinkat(dir, from, 0);
  return 0;
}

int FileDeleteBeside(int dir, const char* tempName) {
  if (dir < 0) return FileDelete(tempName);
  return unlinkat(dir, LastName(tempName), 0) == 0 ? 0 : -1;
}

void FileReleaseDir(int dir) {
  if (dir >= 0) close(dir);
}

int FileRenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without that rename: a link, too, is made only at a free
  // name.
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

// ---------------------------------------------------------------------------
// Reclaiming the space of copies: hard links and shared extents.

namespace {

// Called between the last check of a copy and its replacement, with the
// copy's path; the fault-injecting layer holds or fails there.
int (*BeforeReplace)(const char* path) = nullptr;

ReplaceOutcome Outcome(ReplaceResult result, uint64_t freed = 0) {
  ReplaceOutcome outcome;
  outcome.result = result;
  outcome.freed = freed;
  return outcome;
}

ReplaceOutcome FailedWith(int error) {
  ReplaceOutcome outcome;
  outcome.result = ReplaceResult::kFailed;
  outcome.detail = strerror(error);
  return outcome;
}

// True when st is a regular file of the record's identity, size and times.
bool MatchesRecord(const struct stat& st, const RecordedName& file) {
  const bool known = file.identity.device != 0 || file.identity.inode != 0;
  return StillAsRecorded(st, file.size, file.times) && (!known || IdentityOf(st) == file.identity);
}

// Still the file written as the record says: same size and modification
// time. (Linking and renaming change the status-change time themselves.)
bool ContentsAsRecorded(int fd, const RecordedName& file) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const FileTimes now = TimesOf(st);
  return static_cast<uint64_t>(st.st_size) == file.size &&
         (!file.times.Known() || (now.modifiedSeconds == file.times.modifiedSeconds &&
                                  now.modifiedNanoseconds == file.times.modifiedNanoseconds));
}

// The bytes of the open file that no other file shares (FIEMAP), as the file
// system would get them back; its allocated size where the file system
// cannot tell.
uint64_t UnsharedBytes(int fd, const struct stat& st) {
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  constexpr unsigned kExtents = 128;
  std::vector<unsigned char> room(sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent));
  struct fiemap* map = reinterpret_cast<struct fiemap*>(room.data());
  uint64_t unshared = 0;
  uint64_t start = 0;
  for (;;) {
    memset(room.data(), 0, room.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return allocated;
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) == 0) unshared += extent.fe_length;
      start = extent.fe_logical + extent.fe_length;
      last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) break;
  }
  return unshared < allocated ? unshared : allocated;
}

// path split into its directory (held, O_PATH, reached without following a
// symbolic link) and its last name.
bool HoldDirectoryOf(const char* path, Descriptor* dir, std::string* last) {
  const char* slash = strrchr(path, '/');
  *last = slash != nullptr ? slash + 1 : path;
  if (!IsFileName(last->c_str())) return false;
  const std::string dirName = slash == nullptr ? std::string(".")
                              : slash == path
                                  ? std::string("/")
                                  : std::string(path, static_cast<size_t>(slash - path));
  dir->reset(OpenWithoutLinks(dirName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return dir->get() >= 0;
}

// Links the open file fd into dir under a free temporary name beside last;
// stores it in *temp. 0, or an errno value.
int LinkUnderTemporaryName(int fd, int dir, const std::string& last, std::string* temp) {
  char procPath[64];
  snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  for (unsigned number = 1; number < 1000; ++number) {
    const std::string suffix = ".~" + std::to_string(number);
    *temp = last.size() + suffix.size() <= NAME_MAX ? last + suffix : ".~dupehunt" + suffix;
    int rc = linkat(fd, "", dir, temp->c_str(), AT_EMPTY_PATH);
    if (rc != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL))
      rc = linkat(AT_FDCWD, procPath, dir, temp->c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// True when the entry name of dir is the file of identity.
bool EntryIs(int dir, const char* name, const FileIdentity& identity) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IdentityOf(st) == identity;
}

// Both files open and checked against their records.
struct CheckedPair {
  Descriptor kept;
  Descriptor copy;
  struct stat keptStat;
  struct stat copyStat;
};

// Opens kept (by its path) and copy (in dir, by last) without following a
// link; kOk... as ReplaceResult: kReplaced means both are as recorded.
ReplaceResult OpenPair(const RecordedName& kept, int dir, const char* last,
                       const RecordedName& copy, CheckedPair* pair) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  pair->kept.reset(OpenWithoutLinks(kept.path, flags));
  if (pair->kept.get() < 0 || fstat(pair->kept.get(), &pair->keptStat) != 0 ||
      !MatchesRecord(pair->keptStat, kept))
    return ReplaceResult::kKeptChanged;
  pair->copy.reset(dir >= 0 ? OpenRetrying(dir, last, flags | O_NOFOLLOW)
                            : OpenWithoutLinks(copy.path, flags));
  if (pair->copy.get() < 0 || fstat(pair->copy.get(), &pair->copyStat) != 0 ||
      !MatchesRecord(pair->copyStat, copy))
    return ReplaceResult::kChanged;
  if (IdentityOf(pair->keptStat) == IdentityOf(pair->copyStat)) return ReplaceResult::kAlreadyOne;
  if (pair->keptStat.st_dev != pair->copyStat.st_dev) return ReplaceResult::kOtherFileSystem;
  return ReplaceResult::kReplaced;
}

}  // namespace

ReplaceOutcome FileLinkOver(const RecordedName& kept, const RecordedName& copy) {
  Descriptor dir;
  std::string last;
  if (!HoldDirectoryOf(copy.path, &dir, &last)) return Outcome(ReplaceResult::kChanged);
  CheckedPair pair;
  const ReplaceResult opened = OpenPair(kept, dir.get(), last.c_str(), copy, &pair);
  if (opened != ReplaceResult::kReplaced) return Outcome(opened);
  const struct stat& k = pair.keptStat;
  const struct stat& c = pair.copyStat;
  if (k.st_uid != c.st_uid || k.st_gid != c.st_gid || (k.st_mode & 07777) != (c.st_mode & 07777))
    return Outcome(ReplaceResult::kOtherOwnership);
  // The name itself must still be the copy opened.
  const FileIdentity copyIdentity = IdentityOf(c);
  if (!EntryIs(dir.get(), last.c_str(), copyIdentity)) return Outcome(ReplaceResult::kChanged);
  const uint64_t freed = c.st_nlink == 1 ? UnsharedBytes(pair.copy.get(), c) : 0;
  if (BeforeReplace != nullptr && BeforeReplace(copy.path) != 0) return FailedWith(errno);

  ReplaceOutcome outcome = Outcome(ReplaceResult::kReplaced, freed);
  bool linked = false;
  // An ending signal waits: the temporary name is never left behind.
  WithSignalsBlocked([&] {
    std::string temp;
    const int error = LinkUnderTemporaryName(pair.kept.get(), dir.get(), last, &temp);
    if (error != 0) {
      outcome = error == EXDEV ? Outcome(ReplaceResult::kOtherFileSystem) : FailedWith(error);
      return;
    }
    linked = true;
    const char* tempName = temp.c_str();
    // The link made and the two files checked again, now that nothing more
    // is read: the kept file's contents, the copy whole.
    if (!EntryIs(dir.get(), tempName, IdentityOf(k)) ||
        !ContentsAsRecorded(pair.kept.get(), kept)) {
      unlinkat(dir.get(), tempName, 0);
      outcome = Outcome(ReplaceResult::kKeptChanged);
      return;
    }
    struct stat now;
    if (fstat(pair.copy.get(), &now) != 0 || !MatchesRecord(now, copy) ||
        !EntryIs(dir.get(), last.c_str(), copyIdentity)) {
      unlinkat(dir.get(), tempName, 0);
      outcome = Outcome(ReplaceResult::kChanged);
      return;
    }
    if (renameat2(dir.get(), tempName, dir.get(), last.c_str(), RENAME_EXCHANGE) == 0) {
      // What left the name must be the copy, unwritten: else it goes back.
      if (!EntryIs(dir.get(), tempName, copyIdentity) ||
          !ContentsAsRecorded(pair.copy.get(), copy)) {
        renameat2(dir.get(), tempName, dir.get(), last.c_str(), RENAME_EXCHANGE);
        if (EntryIs(dir.get(), tempName, IdentityOf(k))) unlinkat(dir.get(), tempName, 0);
        outcome = Outcome(ReplaceResult::kChanged);
        return;
      }
      unlinkat(dir.get(), tempName, 0);
      return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      const int failure = errno;
      unlinkat(dir.get(), tempName, 0);
      outcome = FailedWith(failure);
      return;
    }
    // A file system without the exchange: replaced by the plain rename.
    if (renameat(dir.get(), tempName, dir.get(), last.c_str()) != 0) {
      const int failure = errno;
      unlinkat(dir.get(), tempName, 0);
      outcome = FailedWith(failure);
    }
  });
  struct stat after;
  if (linked && ContentsAsRecorded(pair.kept.get(), kept) && fstat(pair.kept.get(), &after) == 0)
    outcome.keptTimes = TimesOf(after);
  return outcome;
}

ReplaceOutcome FileShareExtents(const RecordedName& kept, const RecordedName& copy) {
  CheckedPair pair;
  const ReplaceResult opened = OpenPair(kept, -1, nullptr, copy, &pair);
  if (opened != ReplaceResult::kReplaced) return Outcome(opened);
  const uint64_t freed = UnsharedBytes(pair.copy.get(), pair.copyStat);
  if (BeforeReplace != nullptr && BeforeReplace(copy.path) != 0) return FailedWith(errno);

  // The kernel takes at most this much in one call (it caps each range).
  constexpr uint64_t kRange = 16 * 1024 * 1024;
  std::vector<unsigned char> room(sizeof(struct file_dedupe_range) +
                                  sizeof(struct file_dedupe_range_info));
  auto* range = reinterpret_cast<struct file_dedupe_range*>(room.data());
  for (uint64_t offset = 0; offset < copy.size;) {
    memset(room.data(), 0, room.size());
    const uint64_t left = copy.size - offset;
    range->src_offset = offset;
    range->src_length = left < kRange ? left : kRange;
    range->dest_count = 1;
    range->info[0].dest_fd = pair.copy.get();
    range->info[0].dest_offset = offset;
    int error = 0;
    if (ioctl(pair.kept.get(), FIDEDUPERANGE, range) != 0) {
      error = errno;
    } else if (range->info[0].status < 0) {
      error = -range->info[0].status;
    }
    if (error == EOPNOTSUPP || error == ENOTTY || error == EINVAL || error == EXDEV) {
      if (offset == 0) {
        return Outcome(error == EXDEV ? ReplaceResult::kOtherFileSystem
                                      : ReplaceResult::kCannotShare);
      }
    }
    if (error != 0) return FailedWith(error);
    // The bytes differ: one of the two was written since the comparison.
    if (range->info[0].status == FILE_DEDUPE_RANGE_DIFFERS) return Outcome(ReplaceResult::kChanged);
    if (range->info[0].bytes_deduped == 0) return FailedWith(EIO);
    offset += range->info[0].bytes_deduped;
  }
  struct stat now;
  if (fstat(pair.copy.get(), &now) != 0 || !MatchesRecord(now, copy))
    return Outcome(ReplaceResult::kChanged);
  return Outcome(ReplaceResult::kReplaced, freed);
}

namespace {

// A handle on the directory a walk starts from: "/" for an absolute path,
// the current directory for a relative one.
int OpenWalkStart(const char* path) {
  return OpenRetrying(AT_FDCWD, path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Removes the entry name of the directory dir, unless it is a directory or a
// regular file without any write bit; a symbolic link is removed itself.
int RemoveListedEntry(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    errno = EACCES;
    return -1;
  }
  return unlinkat(dir, name, 0) == 0 ? 0 : -1;
}

}  // namespace

// Walks the directories of the name one at a time, each opened relative to
// the one before without following a link, so that no directory can be
// swapped for a link between two steps. A directory that is a symbolic link
// is followed only when it belongs to the caller or to root: its target takes
// its place in what is left to walk. The last name is then removed relative
// to the last directory.
int FileDeleteListed(const char* path) {
  char rest[PATH_MAX];  // what is left to walk, from index at on
  const size_t length = strlen(path);
  if (length == 0 || length >= sizeof rest) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  memcpy(rest, path, length + 1);
  Descriptor dir(OpenWalkStart(rest));
  if (dir.get() < 0) return -1;
  size_t at = 0;
  int linksFollowed = 0;
  for (;;) {
    while (rest[at] == '/') ++at;
    size_t end = at;
    while (rest[end] != '\0' && rest[end] != '/') ++end;
    size_t next = end;
    while (rest[next] == '/') ++next;
    char name[NAME_MAX + 1];
    if (end - at > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(name, rest + at, end - at);
    name[end - at] = '\0';
    if (rest[next] == '\0') {
      // A name that ends in a separator ("/", "dir/") names a directory.
      if (end == at || next != end) {
        errno = EISDIR;
        return -1;
      }
      return RemoveListedEntry(dir.get(), name);
    }
    at = next;
    if (strcmp(name, ".") == 0) continue;
    Descriptor entry(OpenRetrying(dir.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (entry.get() < 0 || fstat(entry.get(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
      dir.reset(entry.release());
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    // The link checked is the one read: entry holds it.
    if (!TrustedOwner(st.st_uid)) {
      errno = EACCES;
      return -1;
    }
    if (++linksFollowed > kMostLinksFollowed) {
      errno = ELOOP;
      return -1;
    }
    char target[PATH_MAX];
    const ssize_t targetLength = ReadLinkTarget(entry.get(), target);
    if (targetLength < 0) return -1;
    // What is left becomes the target, then the separator and names after
    // the link.
    const size_t size = static_cast<size_t>(targetLength);
    const size_t tail = strlen(rest + end);
    if (size + tail >= sizeof rest) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memmove(rest + size, rest + end, tail + 1);
    memcpy(rest, target, size);
    at = 0;
    if (target[0] == '/') {
      dir.reset(OpenWalkStart(target));
      if (dir.get() < 0) return -1;
    }
  }
}

// ---------------------------------------------------------------------------
// Directories.

int DirOpen(int parent, const char* name, FileIdentity* identity) {
  RaiseFileLimit();
  int at = AT_FDCWD;
  if (parent != kCurrentDir) {
    if (!Dirs.Get(parent)) {
      errno = EBADF;
      return -1;
    }
    at = parent;
  }
  int fd = OpenRetrying(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -1;
  }
  if (!Dirs.Set(fd, dir)) {
    closedir(dir);
    errno = ENOMEM;
    return -1;
  }
  if (identity) *identity = IdentityOf(st);
  return fd;
}

int DirNext(int handle, DirEntry* entry) {
  DIR* dir = Dirs.Get(handle);
  if (!dir) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(dir);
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
      return 1;                       // kOther: nothing known to record
    }
    FillFromStat(st, entry);
    return 1;
  }
}

void DirClose(int handle) {
  DIR* dir = Dirs.Get(handle);
  if (!dir) return;
  Dirs.Set(handle, nullptr);
  closedir(dir);
}

bool FailedForWantOfHandles() { return errno == EMFILE || errno == ENFILE; }

std::vector<FileIdentity> CurrentDirChain(bool* whole) {
  std::vector<FileIdentity> chain;
  *whole = false;
  // Path handles: the climb needs no read permission, only the way up.
  Descriptor dir(OpenRetrying(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0) return chain;
  chain.push_back(IdentityOf(st));
  for (;;) {
    Descriptor parent(OpenRetrying(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0 || fstat(parent.get(), &st) != 0) return chain;
    // The root is its own parent.
    if (IdentityOf(st) == chain.back()) break;
    chain.push_back(IdentityOf(st));
    dir.reset(parent.release());
  }
  *whole = true;
  return chain;
}

namespace {

// The text of /proc/self/mountinfo; false when it cannot be read whole.
bool ReadMountTable(std::string* table) {
  Descriptor file(OpenRetrying(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  char buffer[16384];
  long long got;
  while ((got = ReadSome(file.get(), buffer, sizeof buffer)) > 0)
    table->append(buffer, static_cast<size_t>(got));
  return got == 0;
}

// The mounted directories of table that show dir (a whole physical path,
// of identity dirIdentity) or a directory below it, each with its mount
// point.
std::vector<OverlayLayer> MountedWithinTable(const std::vector<MountedRoot>& mounts,
                                             const std::string& dir,
                                             const FileIdentity& dirIdentity) {
  const dev_t device = static_cast<dev_t>(dirIdentity.device);
  char deviceText[32];
  snprintf(deviceText, sizeof deviceText, "%u:%u", major(device), minor(device));
  std::vector<OverlayLayer> mounted;
  for (const std::string& point : MountPointsWithin(mounts, deviceText, dir)) {
    struct stat st;
    if (stat(point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device)
      mounted.push_back(OverlayLayer{point, IdentityOf(st)});
  }
  return mounted;
}

}  // namespace

std::vector<FileIdentity> MountedWithin(const std::string& dir, const FileIdentity& dirIdentity) {
  std::string table;
  if (!ReadMountTable(&table)) return {};
  std::vector<FileIdentity> mounted;
  for (const OverlayLayer& view : MountedWithinTable(MountedRootsIn(table), dir, dirIdentity))
    mounted.push_back(view.identity);
  return mounted;
}

std::vector<OverlayMount> ReadOverlayMounts() {
  std::string table;
  if (!ReadMountTable(&table)) return {};
  std::vector<OverlayMount> mounts = OverlayMountsIn(table);
  if (mounts.empty()) return mounts;
  const std::vector<MountedRoot> roots = MountedRootsIn(table);
  for (OverlayMount& mount : mounts) {
    std::vector<OverlayLayer> reached;
    for (OverlayLayer& layer : mount.layers) {
      // A relative layer is relative to where the overlay was mounted from,
      // which the table does not say.
      struct stat st;
      if (layer.path.empty() || layer.path[0] != '/' || stat(layer.path.c_str(), &st) != 0 ||
          !S_ISDIR(st.st_mode)) {
        continue;
      }
      layer.identity = IdentityOf(st);
      // A mount elsewhere of one of the layer's directories (a bind mount
      // of a subdirectory) shows the layer's files too: passed by with it.
      char* physical = realpath(layer.path.c_str(), nullptr);
      std::vector<OverlayLayer> views;
      if (physical != nullptr) views = MountedWithinTable(roots, physical, layer.identity);
      free(physical);
      reached.push_back(std::move(layer));
      for (OverlayLayer& view : views)
        if (!(view.identity == reached.back().identity)) reached.push_back(std::move(view));
    }
    mount.layers.swap(reached);
  }
  return mounts;
}

bool GetCurrentDir(std::string* path) {
  return CurrentDirGrowing(path, PATH_MAX, size_t(1) << 24, getcwd);
}

int ChangeDir(const char* path) { return chdir(path) == 0 ? 0 : -1; }

int SaveCurrentDir() {
  int fd = -1;
#ifdef O_PATH
  // A path handle needs no read permission on the directory.
  fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  if (fd < 0) fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

int RestoreCurrentDir(int saved) { return saved >= 0 && fchdir(saved) == 0 ? 0 : -1; }

void ReleaseSavedDir(int saved) {
  if (saved >= 0) close(saved);
}

bool NameMatchesPattern(const char* pattern, const char* name) {
  return fnmatch(pattern, name, 0) == 0;
}

bool PathWithin(const std::string& path, const std::string& dir) {
  return PathWithinDir(path, dir, false);
}

int GetCurrentDrive() { return 0; }

int ChangeDrive(int) { return -1; }

// ---------------------------------------------------------------------------
// Process.

void SetFileToDelete(int slot, char* name) {
  const char* old = nullptr;
  // The signals are held back so that no handler reads a freed name.
  WithSignalsBlocked([&] {
    old = FilesToDelete[slot];
    FilesToDelete[slot] = name;
  });
  free(const_cast<char*>(old));
}

bool FileToDeleteSlotFree(int slot) { return FilesToDelete[slot] == nullptr; }

bool ProgramArguments(int*, char***) { return true; }

bool GetEnvironment(const char* name, std::string* value) {
  const char* text = getenv(name);
  if (text == nullptr) {
    value->clear();
    return false;
  }
  value->assign(text);
  return true;
}

void InstallSignalCleanup() {
  EnsureAtExit();
  InstallHandler(SIGINT, OnEndingSignal, true);
  InstallHandler(SIGTERM, OnEndingSignal, true);
  InstallHandler(SIGHUP, OnEndingSignal, true);
  InstallHandler(SIGQUIT, OnEndingSignal, true);
  InstallHandler(SIGTSTP, OnStop, true);
  InstallHandler(SIGCONT, OnContinue, false);
  // A write to a closed pipe or past the file size limit fails (EPIPE,
  // EFBIG) instead of ending the process: the write's failure is reported
  // and the run's files are cleaned up like after any other failed write.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void ProcessExit(int code) {
  StdOutFlush();
  RestoreTerminal();
  exit(code);
}
