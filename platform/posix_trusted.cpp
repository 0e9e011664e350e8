// POSIX: opening without symbolic links, and the trusted walk from the root
// (no directory on the way that someone else could change) behind the
// log, the delete list written and the delete list read.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <pwd.h>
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

// openat2 with every symbolic link refused: the descriptor, -1 with errno,
// or -2 when the kernel lacks the call (or a filter refuses it).
int OpenBeneathNoLinks(const char* path, int flags) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return -2;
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

// The user uid as a reason names them: the login name, or the number.
std::string UserName(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string UnsafeStep(const struct stat& dir, const struct stat& entry, const char* name) {
  const bool othersWrite = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const std::string shown = std::string("\"") + name + "\"";
  const char* what = S_ISLNK(entry.st_mode) ? "a symbolic link" : "a directory";
  if (othersWrite && (dir.st_mode & S_ISVTX) == 0) {
    return shown + " is " + what +
           " in a directory that others can write (no sticky bit): anyone could have put it "
           "there; not " +
           (S_ISLNK(entry.st_mode) ? "followed" : "entered");
  }
  if (TrustedOwner(dir.st_uid) || entry.st_uid == dir.st_uid) return std::string();
  return shown + " is " + what + " of " + UserName(entry.st_uid) + " in a directory of " +
         UserName(dir.st_uid) + ", who could have put it there: not " +
         (S_ISLNK(entry.st_mode) ? "followed" : "entered");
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

// The path the open descriptor fd reaches now, as the system names it;
// "?" when it cannot be told.
std::string PathOfDescriptor(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t length = readlink(link, target, sizeof target);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof target)) return "?";
  return std::string(target, static_cast<size_t>(length));
}

// Why the directory st, open as fd, is not trusted: a sentence naming it.
std::string UntrustedDirectory(int fd, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return PathOfDescriptor(fd) + " is not a directory";
  if (!TrustedOwner(st.st_uid)) {
    return "the directory " + PathOfDescriptor(fd) + " belongs to another user";
  }
  return "the directory " + PathOfDescriptor(fd) + " can be written by other users";
}

// Opens dir (O_PATH) when it is a trusted directory: the handle, or -1 with
// *refused set (and *why saying why) when it is not trusted.
int OpenTrustedDirAt(int at, const char* name, int flags, bool* refused, std::string* why) {
  Descriptor dir(OpenRetrying(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags));
  struct stat st;
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0) return -1;
  if (!TrustedDirectory(st)) {
    *refused = true;
    *why = UntrustedDirectory(dir.get(), st);
    errno = EACCES;
    return -1;
  }
  return dir.release();
}

// The directory name (relative to from, followed however the kernel follows
// it), when it and every directory above it up to the root is trusted: so
// also where no path from the root was walked, as for the current directory
// or a directory reached through a link of /proc.
int OpenTrustedWithAncestors(int from, const char* name, bool* refused, std::string* why) {
  Descriptor start(OpenTrustedDirAt(from, name, 0, refused, why));
  if (start.get() < 0) return -1;
  Descriptor at(OpenRetrying(start.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; at.get() >= 0 && depth < 4096; ++depth) {
    struct stat here, up;
    Descriptor parent(OpenTrustedDirAt(at.get(), "..", 0, refused, why));
    if (parent.get() < 0 || fstat(at.get(), &here) != 0 || fstat(parent.get(), &up) != 0) return -1;
    if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) return start.release();
    at.reset(parent.release());
  }
  return -1;
}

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
  place->why.clear();
  std::string rest = path;
  if (rest.empty()) {
    errno = ENOENT;
    return false;
  }
  place->dir.reset(rest[0] == '/'
                       ? OpenTrustedDirAt(AT_FDCWD, "/", 0, &place->refused, &place->why)
                       : OpenTrustedWithAncestors(AT_FDCWD, ".", &place->refused, &place->why));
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
    if (entry.get() < 0) {
      if (errno == ENOENT && !isLast) {
        const std::string here = PathOfDescriptor(dir);
        place->why =
            "the directory " + here + (here.back() == '/' ? "" : "/") + name + " does not exist";
        errno = ENOENT;
      }
      return false;
    }
    if (fstat(entry.get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode) && !isLast) {
      if (!TrustedDirectory(st)) {
        place->refused = true;
        place->why = UntrustedDirectory(entry.get(), st);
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
      place->why = PathOfDescriptor(entry.get()) + " is another user's symbolic link";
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
      place->dir.reset(OpenTrustedWithAncestors(dir, name.c_str(), &place->refused, &place->why));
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
      place->dir.reset(OpenTrustedDirAt(AT_FDCWD, "/", 0, &place->refused, &place->why));
      if (place->dir.get() < 0) return false;
    }
  }
}

}  // namespace posix

namespace {

// Hands the walk's reason for a refusal over.
void TellRefusal(const TrustedPlace& place, Refusal* refusal) {
  if (place.why.empty()) return;
  refusal->kind = place.refused ? StatusKind::kUnsafe : StatusKind::kNotFound;
  refusal->why = place.why;
}

}  // namespace

namespace {

namespace {

// For a file opened through a link of /proc (/dev/fd/N, /dev/stdin: a
// descriptor some process opened, by whatever way), st: true when the path
// the link names leads, by a trusted walk, to that very file. A file that
// was deleted, or lies where no trusted walk reaches, or was since
// renamed, fails: its way cannot be checked.
bool ChainOfHeldFileTrusted(int dir, const char* link, const struct stat& st) {
  char target[PATH_MAX];
  const ssize_t length = readlinkat(dir, link, target, sizeof target);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof target) || target[0] != '/')
    return false;
  target[length] = '\0';
  TrustedPlace place;
  if (!WalkTrusted(target, false, &place)) return false;
  struct stat there;
  return fstatat(place.dir.get(), place.last.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(there.st_mode) && there.st_dev == st.st_dev && there.st_ino == st.st_ino;
}

}  // namespace

namespace {

// True when nobody but root can unlink or rename away entry, an entry of
// the directory dir: dir is root's, and writable by nobody else or sticky
// with entry root's.
bool OnlyRootRemovesFrom(const struct stat& dir, const struct stat& entry) {
  if (dir.st_uid != 0) return false;
  const bool othersWrite = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersWrite || ((dir.st_mode & S_ISVTX) != 0 && entry.st_uid == 0);
}

}  // namespace

int OpenListFile(const char* path, StatusKind* unsafe) {
  TrustedPlace place;
  if (!WalkTrusted(path, true, &place)) {
    if (place.refused) *unsafe = StatusKind::kUnsafe;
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
    *unsafe = StatusKind::kUnsafeFile;
    errno = EACCES;
    return -1;
  }
  if (place.kernelFollows && S_ISREG(st.st_mode) &&
      !ChainOfHeldFileTrusted(place.dir.get(), place.last.c_str(), st)) {
    *unsafe = StatusKind::kUnsafe;
    errno = EACCES;
    return -1;
  }
  return fd.release();
}

// ---------------------------------------------------------------------------
// File handles.

int FileOpenAppendText(const char* path, Refusal* refusal) {
  // Non-blocking, so that a FIFO put at the name cannot hold the open up.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  TrustedPlace place;
  if (!WalkTrusted(path, true, &place)) {
    TellRefusal(place, refusal);
    return -1;
  }
  // A new log is made writable by its owner alone, whatever the umask.
  Descriptor fd(OpenRetrying(place.dir.get(), place.last.c_str(),
                             flags | (place.kernelFollows ? 0 : O_NOFOLLOW), 0644));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) &&
      !(S_ISFIFO(st.st_mode) && HeldByProcess(fd.get(), st))) {
    errno = EINVAL;
    return -1;
  }
  // Someone else could rewrite the log before anyone reads it.
  if (S_ISREG(st.st_mode) && !TrustedFile(st)) {
    refusal->kind = StatusKind::kUnsafeFile;
    refusal->why = TrustedOwner(st.st_uid) ? "the file can be written by other users"
                                           : "the file belongs to another user";
    errno = EACCES;
    return -1;
  }
  if (fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return -1;
  return fd.release();
}

int FileCreateBeside(const char* path, std::string* tempName, int* dir, Refusal* refusal) {
  tempName->clear();
  *dir = -1;
  const char* slash = strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (!IsFileName(name)) return -1;
  TrustedPlace place;
  if (!WalkTrusted(path, false, &place)) {
    TellRefusal(place, refusal);
    return -1;
  }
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

int FileRenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without that rename: a link, too, is made only at a free
  // name.
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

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
  if (dir < 0) return unlink(tempName) == 0 ? 0 : -1;
  return unlinkat(dir, LastName(tempName), 0) == 0 ? 0 : -1;
}

}  // namespace

namespace {

// Where the last name of the absolute path begins, or 0 when a name on it
// is empty (a trailing separator), "." or "..": such a path is never
// walked.
size_t LastNameOfPlainPath(const char* path) {
  const char* at = path;
  for (;;) {
    while (*at == '/') ++at;
    const char* end = strchr(at, '/');
    const size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
    if (length == 0 || (at[0] == '.' && (length == 1 || (length == 2 && at[1] == '.')))) return 0;
    if (end == nullptr) return static_cast<size_t>(at - path);
    at = end;
  }
}

// The last check of OnlyAdministratorCanRemove: name, an entry of the
// directory dir (with its status dirStat), is the regular file identity
// and only root can remove it from there.
bool OnlyRootRemovesEntry(int dir, const struct stat& dirStat, const char* name,
                          const FileIdentity& identity) {
  struct stat entry;
  return fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
         IdentityOf(entry) == identity && OnlyRootRemovesFrom(dirStat, entry);
}

}  // namespace

PosixPlatform::~PosixPlatform() {
  for (const RootOnlyChain& held : RootOnlyChains)
    for (int fd : held.chain) close(fd);
}

bool PosixPlatform::RootOnlyChainHolds(const std::string& dirPath, const struct stat& dirStat) {
  std::lock_guard<std::mutex> hold(RootOnlyLock);
  for (const RootOnlyChain& held : RootOnlyChains) {
    if (held.dirPath != dirPath) continue;
    struct stat above;
    struct stat below;
    if (fstat(held.chain.front(), &above) != 0) return false;
    for (size_t step = 1; step < held.chain.size(); ++step) {
      if (fstat(held.chain[step], &below) != 0 || !OnlyRootRemovesFrom(above, below)) return false;
      above = below;
    }
    return IdentityOf(above) == IdentityOf(dirStat);
  }
  return false;
}

void PosixPlatform::RememberRootOnlyChain(const std::string& dirPath, std::vector<int> chain) {
  std::lock_guard<std::mutex> hold(RootOnlyLock);
  for (RootOnlyChain& held : RootOnlyChains) {
    if (held.dirPath != dirPath) continue;
    for (int fd : held.chain) close(fd);
    held.chain = std::move(chain);
    return;
  }
  if (RootOnlyChains.size() < kMostRootOnlyChains) {
    RootOnlyChains.push_back(RootOnlyChain{dirPath, std::move(chain)});
    return;
  }
  RootOnlyChain& oldest = RootOnlyChains[OldestRootOnlyChain];
  for (int fd : oldest.chain) close(fd);
  oldest = RootOnlyChain{dirPath, std::move(chain)};
  OldestRootOnlyChain = (OldestRootOnlyChain + 1) % kMostRootOnlyChains;
}

// The directory chain of a path is walked once and remembered, held: the
// files of one directory then cost a lookup of the directory (refusing any
// link), a check of the held chain as the walk would check it, and the
// check of their own entry. A chain is used only for the directory its
// path leads to now, by identity; only root can move or change one.
bool PosixPlatform::OnlyAdministratorCanRemove(const RecordedFile& file) {
  const char* path = file.path.c_str();
  if (path[0] != '/') return false;
  const size_t nameAt = LastNameOfPlainPath(path);
  if (nameAt == 0) return false;
  const std::string dirPath(path, nameAt);
  const char* name = path + nameAt;
  struct stat dirStat;
  {
    Descriptor dir(OpenBeneathNoLinks(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && fstat(dir.get(), &dirStat) == 0 && RootOnlyChainHolds(dirPath, dirStat))
      return OnlyRootRemovesEntry(dir.get(), dirStat, name, file.identity);
  }
  // The chain from "/" walked, held; past the deepest remembered, only its
  // last directory.
  std::vector<int> chain;
  bool remembering = true;
  const auto forget = [&chain]() {
    for (int fd : chain) close(fd);
    return false;
  };
  chain.push_back(OpenRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (chain.back() < 0 || fstat(chain.back(), &dirStat) != 0) return forget();
  const char* at = path;
  for (;;) {
    while (*at == '/') ++at;
    if (at == name) break;
    const char* end = strchr(at, '/');
    const std::string step(at, end);
    const int next =
        OpenRetrying(chain.back(), step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return forget();
    remembering = remembering && chain.size() <= kDeepestRootOnlyChain;
    if (!remembering) {
      for (int fd : chain) close(fd);
      chain.clear();
    }
    chain.push_back(next);
    struct stat entry;
    if (fstat(next, &entry) != 0 || !OnlyRootRemovesFrom(dirStat, entry)) return forget();
    dirStat = entry;
    at = end;
  }
  const bool only = OnlyRootRemovesEntry(chain.back(), dirStat, name, file.identity);
  if (!remembering) {
    (void)forget();
    return only;
  }
  RememberRootOnlyChain(dirPath, std::move(chain));
  return only;
}

Result<FileHandle> PosixPlatform::OpenList(const char* path) {
  StatusKind unsafe = StatusKind::kOk;
  const int fd = OpenListFile(path, &unsafe);
  return ListOf(this, fd, unsafe);
}

Result<FileHandle> PosixPlatform::OpenStdInList() {
  StatusKind unsafe = StatusKind::kOk;
  const int fd = OpenListFile("/dev/stdin", &unsafe);
  return ListOf(this, fd, unsafe);
}

int PosixPlatform::ListGetByte(FileHandle& list) { return ListNextByte(list); }

Status PosixPlatform::ListFailure(const FileHandle& list) { return ListFailureOf(list); }

Result<FileHandle> PosixPlatform::OpenAppendText(const char* path) {
  Refusal refusal;
  const int number = FileOpenAppendText(path, &refusal);
  if (number < 0) return RefusedStatus(refusal);
  return FileHandle(this, number, true);
}

Result<BesideFile> PosixPlatform::CreateBeside(const char* path, std::string* tempName) {
  int dir = -1;
  Refusal refusal;
  const int number = FileCreateBeside(path, tempName, &dir, &refusal);
  if (number < 0) return RefusedStatus(refusal);
  BesideFile made;
  made.file = FileHandle(this, number, true);
  made.tempName = *tempName;
  if (dir >= 0) made.dir = FileHandle(this, dir);
  return made;
}

Status PosixPlatform::RenameBeside(const FileHandle& dir, const char* tempName, const char* path) {
  return StatusOf(FileRenameBeside(NumberOf(dir), tempName, path));
}

Status PosixPlatform::DeleteBeside(const FileHandle& dir, const char* tempName) {
  return StatusOf(FileDeleteBeside(NumberOf(dir), tempName));
}

Status PosixPlatform::RenameNoReplace(const char* from, const char* to) {
  return StatusOf(FileRenameNoReplace(from, to));
}
