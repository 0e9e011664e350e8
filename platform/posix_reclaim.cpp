// POSIX: reclaiming the space of copies, by hard links and shared extents.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/btrfs.h>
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
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/posix_internal.h"

using namespace posix;

// ---------------------------------------------------------------------------
// Reclaiming the space of copies: hard links and shared extents.

namespace {

ReplaceOutcome FailedWith(int error) {
  ReplaceOutcome outcome;
  outcome.result = ReplaceResult::kFailed;
  outcome.detail = strerror(error);
  return outcome;
}

ReplaceOutcome OutcomeWith(ReplaceResult result, std::string detail) {
  ReplaceOutcome outcome = OutcomeOf(result);
  outcome.detail = std::move(detail);
  return outcome;
}

// True when st is a regular file of the record's identity, size and times.
bool MatchesRecord(const struct stat& st, const RecordedFile& file) {
  const bool known = file.identity.device != 0 || file.identity.inode != 0;
  return StillAsRecorded(st, file.size, file.times) && (!known || IdentityOf(st) == file.identity);
}

// Still the file st described, by its status alone (no byte is read): the
// same identity, size and modification time. (Linking and renaming change
// the status-change time themselves.)
bool UnchangedSince(int fd, const struct stat& st) {
  struct stat now;
  return fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && IdentityOf(now) == IdentityOf(st) &&
         now.st_size == st.st_size && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
}

// One extent of a file, as FIEMAP gives it.
struct Extent {
  uint64_t logical;
  uint64_t physical;
  uint64_t length;
  uint32_t flags;
};

// The extent map of the open file; false where the file system gives none.
bool ExtentsOf(int fd, std::vector<Extent>* extents) {
  extents->clear();
  constexpr unsigned kExtents = 128;
  std::vector<unsigned char> room(sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent));
  struct fiemap* map = reinterpret_cast<struct fiemap*>(room.data());
  uint64_t start = 0;
  for (;;) {
    memset(room.data(), 0, room.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
    if (map->fm_mapped_extents == 0) return true;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      extents->push_back(Extent{e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
      start = e.fe_logical + e.fe_length;
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) return true;
  }
}

bool HoldsInlineData(const std::vector<Extent>& extents) {
  for (const Extent& e : extents)
    if ((e.flags & FIEMAP_EXTENT_DATA_INLINE) != 0) return true;
  return false;
}

// The bytes of the open file that no other file shares, as the file system
// would get them back: its extent map, less data stored inline with the
// metadata; its allocated blocks where the file system keeps no map.
// *encoded: some of them are stored encoded (compressed), where the map
// tells their length in the file, not on disk.
uint64_t UnsharedBytes(int fd, const struct stat& st, bool* encoded = nullptr) {
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  std::vector<Extent> extents;
  if (!ExtentsOf(fd, &extents)) return allocated;
  uint64_t unshared = 0;
  for (const Extent& e : extents) {
    if ((e.flags & (FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_DATA_INLINE)) != 0) continue;
    unshared += e.length;
    if (encoded != nullptr && (e.flags & FIEMAP_EXTENT_ENCODED) != 0) *encoded = true;
  }
  return unshared < allocated ? unshared : allocated;
}

// The bytes in use on the file system of the open file fd, once what waits
// to be written is written; -1 when it does not tell.
int64_t UsedBytes(int fd) {
  if (syncfs(fd) != 0) return -1;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return -1;
  const uint64_t unit =
      fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
  return static_cast<int64_t>((fs.f_blocks - fs.f_bfree) * unit);
}

// What a copy held alone before a change: its unshared extent bytes, and
// where some are encoded, the file system's used space then (the bytes they
// take on disk are measured, not read from the map).
struct Unshared {
  uint64_t bytes = 0;
  int64_t used = -1;  // -1: the extent map tells
};

Unshared UnsharedBefore(int fd, const struct stat& st) {
  Unshared before;
  bool encoded = false;
  before.bytes = UnsharedBytes(fd, st, &encoded);
  if (encoded) before.used = UsedBytes(fd);
  return before;
}

// The bytes freed since before: the used space then less now (fd: any open
// file of that file system), else the unshared bytes then less bytesNow.
uint64_t FreedSince(const Unshared& before, int fd, uint64_t bytesNow) {
  if (before.used >= 0) {
    const int64_t now = UsedBytes(fd);
    if (now >= 0) return before.used > now ? static_cast<uint64_t>(before.used - now) : 0;
  }
  return before.bytes > bytesNow ? before.bytes - bytesNow : 0;
}

// True when every extent of copy is the kept file's own at the same offset.
bool SharesAllExtents(const std::vector<Extent>& copy, const std::vector<Extent>& kept) {
  if (copy.empty()) return false;
  for (const Extent& c : copy) {
    uint64_t at = c.logical;
    const uint64_t end = c.logical + c.length;
    for (const Extent& k : kept) {
      if (at >= end) break;
      if (k.logical + k.length <= at || k.logical > at) continue;
      if (k.physical - k.logical != c.physical - c.logical) return false;
      at = k.logical + k.length;
    }
    if (at < end) return false;
  }
  return true;
}

// True when both open files lie on one btrfs file system, whose subvolumes
// have device numbers of their own.
bool OneBtrfs(int a, int b) {
  struct statfs fa, fb;
  if (fstatfs(a, &fa) != 0 || fstatfs(b, &fb) != 0) return false;
  if (fa.f_type != BTRFS_SUPER_MAGIC || fb.f_type != BTRFS_SUPER_MAGIC) return false;
  struct btrfs_ioctl_fs_info_args ia, ib;
  memset(&ia, 0, sizeof ia);
  memset(&ib, 0, sizeof ib);
  if (ioctl(a, BTRFS_IOC_FS_INFO, &ia) != 0 || ioctl(b, BTRFS_IOC_FS_INFO, &ib) != 0) return false;
  return memcmp(ia.fsid, ib.fsid, sizeof ia.fsid) == 0;
}

// The inode flags of an open file (chattr); 0 where the file system keeps
// none.
int InodeFlagsOf(int fd) {
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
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

// The whole path of name in the directory of path.
std::string Beside(const char* path, const std::string& name) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? name : std::string(path, static_cast<size_t>(slash - path + 1)) + name;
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
// link; kOk... as ReplaceResult: kReplaced means both are as recorded on
// one file system (with subvolumes, one btrfs whole when acrossSubvolumes).
ReplaceResult OpenPair(const RecordedFile& kept, int dir, const char* last,
                       const RecordedFile& copy, bool acrossSubvolumes, CheckedPair* pair) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  pair->kept.reset(OpenWithoutLinks(kept.path.c_str(), flags));
  if (pair->kept.get() < 0 || fstat(pair->kept.get(), &pair->keptStat) != 0 ||
      !MatchesRecord(pair->keptStat, kept))
    return ReplaceResult::kKeptChanged;
  pair->copy.reset(dir >= 0 ? OpenRetrying(dir, last, flags | O_NOFOLLOW)
                            : OpenWithoutLinks(copy.path.c_str(), flags));
  if (pair->copy.get() < 0 || fstat(pair->copy.get(), &pair->copyStat) != 0 ||
      !MatchesRecord(pair->copyStat, copy))
    return ReplaceResult::kChanged;
  if (IdentityOf(pair->keptStat) == IdentityOf(pair->copyStat)) return ReplaceResult::kAlreadyOne;
  if (pair->keptStat.st_dev != pair->copyStat.st_dev) {
    if (!OneBtrfs(pair->kept.get(), pair->copy.get())) return ReplaceResult::kOtherFileSystem;
    if (!acrossSubvolumes) return ReplaceResult::kOtherSubvolume;
  }
  return ReplaceResult::kReplaced;
}

// What a hard link would give both names: owner, group, mode and every
// extended attribute (ACLs as system.posix_acl_*, file capabilities as
// security.capability among them), sorted by name.
struct Access {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// Reads the access of the open file; 0, or an errno value.
int ReadAccess(int fd, Access* access) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  access->uid = st.st_uid;
  access->gid = st.st_gid;
  access->mode = st.st_mode & 07777;
  access->attributes.clear();
  std::vector<char> names;
  for (int tries = 0;; ++tries) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    names.resize(static_cast<size_t>(size));
    const ssize_t got = size == 0 ? 0 : flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE || tries == 3) return errno;
  }
  for (size_t at = 0; at < names.size();) {
    const std::string name(&names[at]);
    at += name.size() + 1;
    std::string value;
    for (int tries = 0;; ++tries) {
      const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
      if (size < 0 && errno == ENODATA) break;  // removed meanwhile
      if (size < 0) return errno;
      value.resize(static_cast<size_t>(size));
      const ssize_t got = size == 0 ? 0 : fgetxattr(fd, name.c_str(), &value[0], value.size());
      if (got >= 0) {
        value.resize(static_cast<size_t>(got));
        access->attributes.emplace_back(name, value);
        break;
      }
      if (errno != ERANGE || tries == 3) return errno;
    }
  }
  std::sort(access->attributes.begin(), access->attributes.end());
  return 0;
}

// kReplaced when a and b are alike; else kOtherOwnership, or kOtherAccess
// naming the first extended attribute they differ in.
ReplaceOutcome CompareAccess(const Access& a, const Access& b) {
  if (a.uid != b.uid || a.gid != b.gid || a.mode != b.mode)
    return OutcomeOf(ReplaceResult::kOtherOwnership);
  const auto& x = a.attributes;
  const auto& y = b.attributes;
  for (size_t i = 0; i < x.size() || i < y.size(); ++i) {
    if (i < x.size() && i < y.size() && x[i] == y[i]) continue;
    const std::string& name = i >= x.size()             ? y[i].first
                              : i >= y.size()           ? x[i].first
                              : x[i].first < y[i].first ? x[i].first
                                                        : y[i].first;
    return OutcomeWith(ReplaceResult::kOtherAccess, name);
  }
  return OutcomeOf(ReplaceResult::kReplaced);
}

bool SameAccess(const Access& a, const Access& b) {
  return CompareAccess(a, b).result == ReplaceResult::kReplaced;
}

// What one directory decides of who reaches the names below it: its owner,
// its group (where the group's bits grant something), its search, write and
// sticky bits, and the search and write bits of its access ACL's entries.
struct Guard {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string acl;  // per entry: tag, id (named entries only), bits
  bool operator<(const Guard& o) const {
    return std::tie(uid, gid, mode, acl) < std::tie(o.uid, o.gid, o.mode, o.acl);
  }
  bool operator==(const Guard& o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode && acl == o.acl;
  }
};

// The search and write bits of a POSIX ACL as the kernel stores it
// (system.posix_acl_*: a version, then entries of tag, permissions, id).
std::string ReachOfAcl(const std::string& stored) {
  constexpr uint16_t kNamedUser = 0x02, kNamedGroup = 0x08;
  std::string reach;
  for (size_t at = 4; at + 8 <= stored.size(); at += 8) {
    const auto byte = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(stored[at + i]));
    };
    const uint16_t tag = static_cast<uint16_t>(byte(0) | byte(1) << 8);
    const uint32_t id = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
    reach += std::to_string(tag) + ":";
    if (tag == kNamedUser || tag == kNamedGroup) reach += std::to_string(id);
    reach += ":" + std::to_string(byte(2) & 3) + ";";
  }
  return reach;
}

// The guard of the directory held by dir (O_PATH will do); 0, or an errno
// value.
int GuardOf(int dir, const struct stat& st, Guard* guard) {
  guard->uid = st.st_uid;
  guard->mode = st.st_mode & (S_ISVTX | 0333);
  char procPath[64];
  snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", dir);
  // Room for the usual ACL; a longer one is asked for its size (it may
  // grow between the two calls).
  std::string acl(1024, '\0');
  for (int tries = 0;; ++tries) {
    const ssize_t got = getxattr(procPath, "system.posix_acl_access", &acl[0], acl.size());
    if (got >= 0) {
      acl.resize(static_cast<size_t>(got));
      break;
    }
    if (errno == ENODATA || errno == ENOTSUP) {
      acl.clear();
      break;
    }
    if (errno != ERANGE || tries == 3) return errno;
    const ssize_t size = getxattr(procPath, "system.posix_acl_access", nullptr, 0);
    if (size < 0 && errno != ENODATA) return errno;
    acl.resize(static_cast<size_t>(size < 0 ? 0 : size) + 1);
  }
  guard->acl = ReachOfAcl(acl);
  guard->gid = !guard->acl.empty() || (guard->mode & 0030) != 0 ? st.st_gid : 0;
  return 0;
}

// The guards of dir and of every directory above it up to the root of its
// file system, sorted, each once; 0, or an errno value.
int GuardsUpFrom(int dir, std::vector<Guard>* guards) {
  guards->clear();
  Descriptor at(openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (at.get() < 0 || fstat(at.get(), &st) != 0) return errno;
  for (int depth = 0; depth < 4096; ++depth) {
    Guard guard;
    if (const int error = GuardOf(at.get(), st, &guard)) return error;
    guards->push_back(guard);
    Descriptor up(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat upStat;
    if (up.get() < 0 || fstat(up.get(), &upStat) != 0) return errno;
    if (upStat.st_dev != st.st_dev || upStat.st_ino == st.st_ino) break;
    at.reset(up.release());
    st = upStat;
  }
  std::sort(guards->begin(), guards->end());
  guards->erase(std::unique(guards->begin(), guards->end()), guards->end());
  return 0;
}

// kReplaced when the directories above both names (held by keptDir and
// copyDir) let the same users search and write them; else kOtherReach, or
// kFailed when one cannot be read.
ReplaceOutcome CompareReach(int keptDir, int copyDir) {
  std::vector<Guard> kept, copy;
  int error = GuardsUpFrom(keptDir, &kept);
  if (error == 0) error = GuardsUpFrom(copyDir, &copy);
  if (error != 0) return FailedWith(error);
  return OutcomeOf(kept == copy ? ReplaceResult::kReplaced : ReplaceResult::kOtherReach);
}

// Why the copy's name cannot be exchanged and the temporary name removed
// again in dir; empty when nothing stands in the way.
std::string DirectoryRefusal(int dir, int copyFd, const struct stat& copyStat) {
  if ((InodeFlagsOf(copyFd) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0)
    return "it is append-only or immutable (chattr +a or +i)";
  Descriptor open(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (open.get() >= 0 && (InodeFlagsOf(open.get()) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0)
    return "its directory is append-only or immutable (chattr +a or +i)";
  struct stat st;
  const uid_t me = geteuid();
  if (fstat(dir, &st) == 0 && (st.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me &&
      copyStat.st_uid != me)
    return "its directory is sticky and neither it nor the directory is yours";
  return "";
}

// The kernel tells a lease holder by SIGIO that a writer waits, which
// would end the process: it is ignored, and the lease asked after the act.
void IgnoreLeaseBreaks() {
  struct sigaction old;
  if (sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
      (old.sa_flags & SA_SIGINFO) == 0) {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, nullptr);
  }
}

// A read lease on an open file: refused while anyone has the file open for
// writing or mapped shared and writable, broken (no longer held) once
// someone opens it so, whose open then waits until the lease is let go
// (with the object, or at most the system's lease-break time).
class ReadLease {
 public:
  ReadLease() = default;
  ~ReadLease() { Release(); }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  // 0, or the errno value of the refusal (EAGAIN: open for writing).
  int Take(int fd) {
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno;
    Fd = fd;
    return 0;
  }
  bool Held() const { return Fd >= 0 && fcntl(Fd, F_GETLEASE) == F_RDLCK; }
  void Release() {
    if (Fd >= 0) fcntl(Fd, F_SETLEASE, F_UNLCK);
    Fd = -1;
  }

 private:
  int Fd = -1;
};

// True when check found a lease taken before broken since: a writer came.
bool LostHold(ReplaceResult checked) {
  return checked == ReplaceResult::kInUse || checked == ReplaceResult::kKeptInUse;
}

// The outcome of a lease that Take refused with error, for the kept file or
// the copy.
ReplaceOutcome LeaseRefused(int error, bool keptFile) {
  if (error == EAGAIN)
    return OutcomeOf(keptFile ? ReplaceResult::kKeptInUse : ReplaceResult::kInUse);
  ReplaceOutcome outcome = OutcomeOf(ReplaceResult::kFailed);
  outcome.detail = std::string(keptFile ? "the copy it keeps" : "it") +
                   " cannot be held against writers: " + strerror(error);
  return outcome;
}

}  // namespace

ReplaceOutcome PosixPlatform::LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                                       const ReplaceGate& gate) {
  Descriptor dir, keptDir;
  std::string last, keptLast;
  if (!HoldDirectoryOf(copy.path.c_str(), &dir, &last)) return OutcomeOf(ReplaceResult::kChanged);
  if (!HoldDirectoryOf(kept.path.c_str(), &keptDir, &keptLast))
    return OutcomeOf(ReplaceResult::kKeptChanged);
  CheckedPair pair;
  const ReplaceResult opened = OpenPair(kept, dir.get(), last.c_str(), copy, false, &pair);
  if (opened != ReplaceResult::kReplaced) return OutcomeOf(opened);
  // A link on an overlay copies a lower layer's file up: it takes space.
  if (OnOverlayFileSystem(pair.copy.get()) == 1) return OutcomeOf(ReplaceResult::kOverlay);
  const int keptFd = pair.kept.get(), copyFd = pair.copy.get();
  const struct stat& k = pair.keptStat;
  const struct stat& c = pair.copyStat;
  const FileIdentity keptIdentity = IdentityOf(k), copyIdentity = IdentityOf(c);
  // Another name of the copy would keep its bytes: nothing would be freed.
  if (c.st_nlink > 1) return OutcomeOf(ReplaceResult::kOtherNames);
  Access keptAccess, copyAccess;
  if (const int error = ReadAccess(keptFd, &keptAccess)) return FailedWith(error);
  if (const int error = ReadAccess(copyFd, &copyAccess)) return FailedWith(error);
  const ReplaceOutcome alike = CompareAccess(copyAccess, keptAccess);
  if (alike.result != ReplaceResult::kReplaced) return alike;
  // Whoever reaches either name would reach the file of both.
  const ReplaceOutcome reach = CompareReach(keptDir.get(), dir.get());
  if (reach.result != ReplaceResult::kReplaced) return reach;
  const std::string refusal = DirectoryRefusal(dir.get(), copyFd, c);
  if (!refusal.empty()) return OutcomeWith(ReplaceResult::kProtectedCopy, refusal);

  // Nobody writes either file from here to the check after the change.
  IgnoreLeaseBreaks();
  ReadLease keptLease, copyLease;
  if (const int error = keptLease.Take(keptFd)) return LeaseRefused(error, true);
  if (const int error = copyLease.Take(copyFd)) return LeaseRefused(error, false);
  struct stat now;
  if (fstat(keptFd, &now) != 0 || !MatchesRecord(now, kept) ||
      !EntryIs(keptDir.get(), keptLast.c_str(), keptIdentity))
    return OutcomeOf(ReplaceResult::kKeptChanged);
  if (fstat(copyFd, &now) != 0 || !MatchesRecord(now, copy) ||
      !EntryIs(dir.get(), last.c_str(), copyIdentity))
    return OutcomeOf(ReplaceResult::kChanged);
  // Times that cannot show a write made in the tick of the comparison: the
  // bytes are compared again, now that nobody can write them.
  if (CoarseTimes(k, c)) {
    const int same = SameBytes(keptFd, copyFd, copy.size);
    if (same < 0) return FailedWith(-same);
    if (same == 0) return OutcomeOf(ReplaceResult::kChanged);
  }
  const Unshared unshared = UnsharedBefore(copyFd, c);
  if (gate) {
    const Status passed = gate(copy.path.c_str());
    if (!passed.ok()) return FailedWith(passed.systemError() != 0 ? passed.systemError() : EIO);
  }

  ReplaceOutcome outcome = OutcomeOf(ReplaceResult::kReplaced);
  bool linked = false;
  bool keptNameMoved = false;
  // An ending signal waits: the temporary name is never left behind.
  WithSignalsBlocked([&] {
    std::string temp;
    const int error = LinkUnderTemporaryName(keptFd, dir.get(), last, &temp);
    if (error != 0) {
      outcome = error == EXDEV ? OutcomeOf(ReplaceResult::kOtherFileSystem) : FailedWith(error);
      return;
    }
    linked = true;
    const char* tempName = temp.c_str();
    // Removes the temporary name; one that stays is told (holding the
    // copy's own bytes when copyBytes).
    auto removeTemp = [&](bool copyBytes) {
      if (unlinkat(dir.get(), tempName, 0) == 0) return;
      if (outcome.result == ReplaceResult::kReplaced) outcome = FailedWith(errno);
      outcome.leftBehind = Beside(copy.path.c_str(), temp);
      outcome.leftHoldsCopy = copyBytes;
    };
    // Each file as it was before the link, and still held.
    auto keptAsBefore = [&]() {
      if (!keptLease.Held()) return ReplaceResult::kKeptInUse;
      Access keptNow;
      if (!UnchangedSince(keptFd, k) || ReadAccess(keptFd, &keptNow) != 0 ||
          !SameAccess(keptNow, keptAccess))
        return ReplaceResult::kKeptChanged;
      return ReplaceResult::kReplaced;
    };
    auto copyAsBefore = [&]() {
      if (!copyLease.Held()) return ReplaceResult::kInUse;
      Access copyNow;
      if (!UnchangedSince(copyFd, c) || ReadAccess(copyFd, &copyNow) != 0 ||
          !SameAccess(copyNow, copyAccess))
        return ReplaceResult::kChanged;
      return ReplaceResult::kReplaced;
    };
    auto check = [&]() {
      const ReplaceResult keptNow = keptAsBefore();
      return keptNow != ReplaceResult::kReplaced ? keptNow : copyAsBefore();
    };
    ReplaceResult before = check();
    if (before == ReplaceResult::kReplaced) {
      if (!EntryIs(dir.get(), tempName, keptIdentity)) before = ReplaceResult::kKeptChanged;
      if (!EntryIs(dir.get(), last.c_str(), copyIdentity)) before = ReplaceResult::kChanged;
    }
    if (before != ReplaceResult::kReplaced) {
      outcome = OutcomeOf(before);
      outcome.holdLost = LostHold(before);
      removeTemp(false);
      return;
    }
    if (renameat2(dir.get(), tempName, dir.get(), last.c_str(), RENAME_EXCHANGE) != 0) {
      const int failure = errno;
      // Without the exchange the copy would be gone before it could be
      // checked: nothing is changed on such a file system.
      outcome = failure == EINVAL || failure == ENOSYS || failure == EOPNOTSUPP
                    ? OutcomeOf(ReplaceResult::kCannotExchange)
                    : FailedWith(failure);
      removeTemp(false);
      return;
    }
    // From here the copy's name reaches the kept file, and whoever opens it
    // for writing waits on the kept file's lease.
    const Status passed = gate ? gate(Beside(copy.path.c_str(), temp).c_str()) : Status::Ok();
    // Both files checked again on their handles, and the names.
    ReplaceResult after = check();
    const bool namesExchanged = EntryIs(dir.get(), tempName, copyIdentity) &&
                                EntryIs(dir.get(), last.c_str(), keptIdentity);
    if (after == ReplaceResult::kReplaced) {
      if (!EntryIs(dir.get(), tempName, copyIdentity)) after = ReplaceResult::kChanged;
      if (!EntryIs(dir.get(), last.c_str(), keptIdentity)) after = ReplaceResult::kKeptChanged;
    }
    if (!passed.ok()) {
      outcome = FailedWith(passed.systemError() != 0 ? passed.systemError() : EIO);
    } else {
      outcome = OutcomeOf(after);
      outcome.holdLost = LostHold(after);
    }
    if (outcome.result == ReplaceResult::kReplaced) {
      removeTemp(true);
      return;
    }
    // The kept file opened for writing meanwhile, the copy as recorded: the
    // writer holds the kept file by a name that reached it, most likely the
    // copy's. The kept file's name takes the copy's own file (the same
    // bytes), the copy's name stays with the file being written.
    if (passed.ok() && after == ReplaceResult::kKeptInUse && namesExchanged &&
        copyAsBefore() == ReplaceResult::kReplaced &&
        EntryIs(keptDir.get(), keptLast.c_str(), keptIdentity) &&
        renameat2(dir.get(), tempName, keptDir.get(), keptLast.c_str(), RENAME_EXCHANGE) == 0) {
      if (EntryIs(keptDir.get(), keptLast.c_str(), copyIdentity) &&
          EntryIs(dir.get(), tempName, keptIdentity)) {
        keptNameMoved = true;
        outcome = OutcomeOf(ReplaceResult::kInUse);
        outcome.holdLost = true;
        outcome.keptIdentity = copyIdentity;
        // The kept name shows the times it showed (as far as we may set them).
        const struct timespec times[2] = {k.st_atim, k.st_mtim};
        futimens(copyFd, times);
        removeTemp(false);
        return;
      }
      // Something else took one of the names meanwhile: both go back.
      renameat2(dir.get(), tempName, keptDir.get(), keptLast.c_str(), RENAME_EXCHANGE);
    }
    // Any other change puts the copy back.
    if (renameat2(dir.get(), tempName, dir.get(), last.c_str(), RENAME_EXCHANGE) != 0) {
      outcome = FailedWith(errno);
      outcome.detail =
          "it changed while it was replaced, and could not be put back: " + outcome.detail;
      outcome.leftBehind = Beside(copy.path.c_str(), temp);
      outcome.leftHoldsCopy = true;
      return;
    }
    if (EntryIs(dir.get(), tempName, keptIdentity)) removeTemp(false);
  });
  keptLease.Release();
  copyLease.Release();
  if (keptNameMoved) {
    if (fstat(copyFd, &now) == 0) outcome.keptTimes = TimesOf(now);
    return outcome;
  }
  const bool copyGone =
      outcome.result == ReplaceResult::kReplaced && fstat(copyFd, &now) == 0 && now.st_nlink == 0;
  if (linked && UnchangedSince(keptFd, k) && fstat(keptFd, &now) == 0)
    outcome.keptTimes = TimesOf(now);
  // Freed when the copy's last name went and it is closed: what its extents
  // held alone.
  if (copyGone) {
    pair.copy.reset(-1);
    outcome.freed = FreedSince(unshared, keptFd, 0);
  }
  return outcome;
}

ReplaceOutcome PosixPlatform::ShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                                           const ReplaceGate& gate) {
  CheckedPair pair;
  const ReplaceResult opened = OpenPair(kept, -1, nullptr, copy, true, &pair);
  if (opened != ReplaceResult::kReplaced) return OutcomeOf(opened);
  const int keptFd = pair.kept.get(), copyFd = pair.copy.get();
  // A file the file system writes in place cannot share its extents.
  if ((InodeFlagsOf(copyFd) & FS_NOCOW_FL) != 0)
    return OutcomeWith(ReplaceResult::kCannotShareFile, "copy-on-write is off for it (chattr +C)");
  if ((InodeFlagsOf(keptFd) & FS_NOCOW_FL) != 0)
    return OutcomeWith(ReplaceResult::kCannotShareFile,
                       "copy-on-write is off for the copy it keeps (chattr +C)");
  std::vector<Extent> copyExtents, keptExtents;
  if (ExtentsOf(copyFd, &copyExtents) && ExtentsOf(keptFd, &keptExtents)) {
    if (HoldsInlineData(copyExtents) || HoldsInlineData(keptExtents))
      return OutcomeWith(ReplaceResult::kCannotShareFile,
                         "its bytes are stored inline with the file system's metadata, "
                         "where they cannot be shared");
    if (SharesAllExtents(copyExtents, keptExtents)) return OutcomeOf(ReplaceResult::kAlreadyShared);
  }
  const Unshared unsharedBefore = UnsharedBefore(copyFd, pair.copyStat);
  if (gate) {
    const Status passed = gate(copy.path.c_str());
    if (!passed.ok()) return FailedWith(passed.systemError() != 0 ? passed.systemError() : EIO);
  }

  // The kernel takes at most this much in one call (it caps each range).
  constexpr uint64_t kRange = 16 * 1024 * 1024;
  std::vector<unsigned char> room(sizeof(struct file_dedupe_range) +
                                  sizeof(struct file_dedupe_range_info));
  auto* range = reinterpret_cast<struct file_dedupe_range*>(room.data());
  uint64_t offset = 0;
  struct stat now;
  ReplaceOutcome outcome = OutcomeOf(ReplaceResult::kReplaced);
  while (offset < copy.size) {
    memset(room.data(), 0, room.size());
    const uint64_t left = copy.size - offset;
    range->src_offset = offset;
    range->src_length = left < kRange ? left : kRange;
    range->dest_count = 1;
    range->info[0].dest_fd = copyFd;
    range->info[0].dest_offset = offset;
    int error = 0;
    if (ioctl(keptFd, FIDEDUPERANGE, range) != 0) {
      error = errno;
    } else if (range->info[0].status < 0) {
      error = -range->info[0].status;
    }
    if (offset == 0) {
      if (error == EOPNOTSUPP || error == ENOTTY) return OutcomeOf(ReplaceResult::kCannotShare);
      if (error == EXDEV) return OutcomeOf(ReplaceResult::kOtherFileSystem);
      if (error == EINVAL)
        return OutcomeWith(
            ReplaceResult::kCannotShareFile,
            std::string("the file system refuses to share its extents (") + strerror(error) + ")");
    }
    if (error != 0) {
      outcome = FailedWith(error);
      break;
    }
    // The bytes differ: one of the two was written since the comparison.
    if (range->info[0].status == FILE_DEDUPE_RANGE_DIFFERS) {
      // The kept file when it no longer matches its record, else the copy.
      outcome = OutcomeOf(fstat(keptFd, &now) != 0 || !MatchesRecord(now, kept)
                              ? ReplaceResult::kKeptChanged
                              : ReplaceResult::kChanged);
      break;
    }
    if (range->info[0].bytes_deduped == 0) {
      outcome = FailedWith(EIO);
      break;
    }
    offset += range->info[0].bytes_deduped;
  }
  // Freed: the copy's unshared extents before, less those it still has.
  const uint64_t unsharedAfter =
      fstat(copyFd, &now) == 0 ? UnsharedBytes(copyFd, now) : unsharedBefore.bytes;
  const uint64_t freed = FreedSince(unsharedBefore, copyFd, unsharedAfter);
  if (outcome.result == ReplaceResult::kReplaced) {
    outcome.freed = freed;
    return outcome;
  }
  if (offset == 0) return outcome;
  // Stopped part way: what is shared stays shared, and is counted.
  ReplaceOutcome partly = OutcomeOf(ReplaceResult::kPartlyShared, freed);
  partly.shared = offset;
  partly.partResult = outcome.result;
  partly.detail = outcome.detail;
  return partly;
}
