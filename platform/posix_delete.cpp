// POSIX: deleting the files a delete list names.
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

namespace {

namespace {

// A handle on the directory a walk starts from, "/" for an absolute path,
// the current directory for a relative one, with its metadata in *st.
int OpenWalkStart(const char* path, struct stat* st) {
  Descriptor dir(
      OpenRetrying(AT_FDCWD, path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || fstat(dir.get(), st) != 0) return -1;
  return dir.release();
}

// Removes the entry name of the directory dir, unless it is a directory or a
// regular file without any write bit; a symbolic link is removed itself.
// With remove false, only checks that it could be: also that the caller may
// change the directory.
int RemoveListedEntry(int dir, const char* name, std::string* why, bool remove) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    *why = "it is read-only";
    errno = EACCES;
    return -1;
  }
  if (!remove) return faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : -1;
  return unlinkat(dir, name, 0) == 0 ? 0 : -1;
}

// Fails the walk with the reason why, a refusal of this layer's own.
int Refuse(std::string* why, std::string reason, bool* unsafe) {
  *why = std::move(reason);
  *unsafe = true;
  errno = EACCES;
  return -1;
}

}  // namespace

// Walks the directories of the name one at a time, each opened relative to
// the one before without following a link and held, so that no directory
// can be swapped for a link between two steps. Every step into a directory
// or a symbolic link is checked with UnsafeStep against the directory it
// leaves (".." excepted: a held directory's parent is changed only by who
// can write that parent, and the steps from there are checked in turn). A
// symbolic link is followed only when it belongs to the caller or to root:
// its target takes its place in what is left to walk. The last name is then
// removed relative to the last directory.
int FileDeleteListed(const char* path, std::string* why, bool* unsafe, bool remove) {
  why->clear();
  *unsafe = false;
  char rest[PATH_MAX];  // what is left to walk, from index at on
  const size_t length = strlen(path);
  if (length == 0 || length >= sizeof rest) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  memcpy(rest, path, length + 1);
  struct stat dirStat;
  Descriptor dir(OpenWalkStart(rest, &dirStat));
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
      return RemoveListedEntry(dir.get(), name, why, remove);
    }
    at = next;
    if (strcmp(name, ".") == 0) continue;
    Descriptor entry(OpenRetrying(dir.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (entry.get() < 0 || fstat(entry.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if (strcmp(name, "..") != 0) {
      std::string step = UnsafeStep(dirStat, st, name);
      if (!step.empty()) return Refuse(why, std::move(step), unsafe);
    }
    if (S_ISDIR(st.st_mode)) {
      dir.reset(entry.release());
      dirStat = st;
      continue;
    }
    // The link checked is the one read: entry holds it.
    if (!TrustedOwner(st.st_uid)) {
      return Refuse(why,
                    std::string("\"") + name + "\" is a symbolic link of another user, " +
                        UserName(st.st_uid) + ": not followed",
                    unsafe);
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
      dir.reset(OpenWalkStart(target, &dirStat));
      if (dir.get() < 0) return -1;
    }
  }
}

}  // namespace

Status PosixPlatform::DeleteListed(const char* path) {
  return ListedStatus(FileDeleteListed, path, true);
}

Status PosixPlatform::CheckListed(const char* path) {
  return ListedStatus(FileDeleteListed, path, false);
}
