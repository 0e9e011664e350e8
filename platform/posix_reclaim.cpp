// POSIX: reclaiming the space of copies, by hard links and shared extents.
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

#include "platform/native.h"
#include "platform/posix_internal.h"

using namespace native;
using namespace posix;

namespace native {

// ---------------------------------------------------------------------------
// Reclaiming the space of copies: hard links and shared extents.

namespace {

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

ReplaceOutcome FileLinkOver(const RecordedName& kept, const RecordedName& copy,
                            const ReplaceGate& gate) {
  Descriptor dir;
  std::string last;
  if (!HoldDirectoryOf(copy.path, &dir, &last)) return OutcomeOf(ReplaceResult::kChanged);
  CheckedPair pair;
  const ReplaceResult opened = OpenPair(kept, dir.get(), last.c_str(), copy, &pair);
  if (opened != ReplaceResult::kReplaced) return OutcomeOf(opened);
  // A link on an overlay copies a lower layer's file up: it takes space.
  if (OnOverlayFileSystem(pair.copy.get()) == 1) return OutcomeOf(ReplaceResult::kOverlay);
  const struct stat& k = pair.keptStat;
  const struct stat& c = pair.copyStat;
  if (k.st_uid != c.st_uid || k.st_gid != c.st_gid || (k.st_mode & 07777) != (c.st_mode & 07777))
    return OutcomeOf(ReplaceResult::kOtherOwnership);
  // The name itself must still be the copy opened.
  const FileIdentity copyIdentity = IdentityOf(c);
  if (!EntryIs(dir.get(), last.c_str(), copyIdentity)) return OutcomeOf(ReplaceResult::kChanged);
  const uint64_t freed = c.st_nlink == 1 ? UnsharedBytes(pair.copy.get(), c) : 0;
  if (gate) {
    const Status passed = gate(copy.path);
    if (!passed.ok()) return FailedWith(passed.systemError() != 0 ? passed.systemError() : EIO);
  }

  ReplaceOutcome outcome = OutcomeOf(ReplaceResult::kReplaced, freed);
  bool linked = false;
  // An ending signal waits: the temporary name is never left behind.
  WithSignalsBlocked([&] {
    std::string temp;
    const int error = LinkUnderTemporaryName(pair.kept.get(), dir.get(), last, &temp);
    if (error != 0) {
      outcome = error == EXDEV ? OutcomeOf(ReplaceResult::kOtherFileSystem) : FailedWith(error);
      return;
    }
    linked = true;
    const char* tempName = temp.c_str();
    // The link made and the two files checked again, now that nothing more
    // is read: the kept file's contents, the copy whole.
    if (!EntryIs(dir.get(), tempName, IdentityOf(k)) ||
        !ContentsAsRecorded(pair.kept.get(), kept)) {
      unlinkat(dir.get(), tempName, 0);
      outcome = OutcomeOf(ReplaceResult::kKeptChanged);
      return;
    }
    struct stat now;
    if (fstat(pair.copy.get(), &now) != 0 || !MatchesRecord(now, copy) ||
        !EntryIs(dir.get(), last.c_str(), copyIdentity)) {
      unlinkat(dir.get(), tempName, 0);
      outcome = OutcomeOf(ReplaceResult::kChanged);
      return;
    }
    if (renameat2(dir.get(), tempName, dir.get(), last.c_str(), RENAME_EXCHANGE) == 0) {
      // What left the name must be the copy, unwritten: else it goes back.
      if (!EntryIs(dir.get(), tempName, copyIdentity) ||
          !ContentsAsRecorded(pair.copy.get(), copy)) {
        renameat2(dir.get(), tempName, dir.get(), last.c_str(), RENAME_EXCHANGE);
        if (EntryIs(dir.get(), tempName, IdentityOf(k))) unlinkat(dir.get(), tempName, 0);
        outcome = OutcomeOf(ReplaceResult::kChanged);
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

ReplaceOutcome FileShareExtents(const RecordedName& kept, const RecordedName& copy,
                                const ReplaceGate& gate) {
  CheckedPair pair;
  const ReplaceResult opened = OpenPair(kept, -1, nullptr, copy, &pair);
  if (opened != ReplaceResult::kReplaced) return OutcomeOf(opened);
  const uint64_t freed = UnsharedBytes(pair.copy.get(), pair.copyStat);
  if (gate) {
    const Status passed = gate(copy.path);
    if (!passed.ok()) return FailedWith(passed.systemError() != 0 ? passed.systemError() : EIO);
  }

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
        return OutcomeOf(error == EXDEV ? ReplaceResult::kOtherFileSystem
                                        : ReplaceResult::kCannotShare);
      }
    }
    if (error != 0) return FailedWith(error);
    // The bytes differ: one of the two was written since the comparison.
    if (range->info[0].status == FILE_DEDUPE_RANGE_DIFFERS)
      return OutcomeOf(ReplaceResult::kChanged);
    if (range->info[0].bytes_deduped == 0) return FailedWith(EIO);
    offset += range->info[0].bytes_deduped;
  }
  struct stat now;
  if (fstat(pair.copy.get(), &now) != 0 || !MatchesRecord(now, copy))
    return OutcomeOf(ReplaceResult::kChanged);
  return OutcomeOf(ReplaceResult::kReplaced, freed);
}

}  // namespace native
