// POSIX: the mount table read for what shows a directory's files under
// other names: mounts of its subdirectories elsewhere, and the layers of an
// overlay, each found by identity and shown to be the directory the overlay
// uses.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_internal.h"

using posix::Descriptor;
using posix::IdentityOf;
using posix::OpenRetrying;

namespace {

// statfs's f_type of an overlay file system.
constexpr unsigned long kOverlayMagic = 0x794c7630;
// Overlays stacked on overlays: the kernel stacks two at most.
constexpr int kDeepestStack = 4;
// Entries of an overlay's root and of each of its layers' roots compared.
constexpr size_t kEntriesCompared = 4096;

// The text of /proc/self/mountinfo; false when it cannot be read whole.
bool ReadMountTable(std::string* table) {
  Descriptor file(OpenRetrying(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  char buffer[16384];
  long long got;
  while ((got = ReadSome(file.get(), buffer, sizeof buffer)) > 0)
    table->append(buffer, static_cast<size_t>(got));
  return got == 0 && !table->empty();
}

std::string DeviceText(dev_t device) {
  char text[32];
  snprintf(text, sizeof text, "%u:%u", major(device), minor(device));
  return text;
}

bool OnOverlay(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kOverlayMagic;
}

// The row of the mount that holds the open fd, by its mount number;
// nullptr when the system does not say or the table lacks it.
const MountedRoot* MountOf(const std::vector<MountedRoot>& rows, int fd) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0)
    return nullptr;
  for (const MountedRoot& row : rows)
    if (row.id == static_cast<long long>(sx.stx_mnt_id)) return &row;
  return nullptr;
}

// The file system's device as the table names it ("major:minor" of its
// super block): a btrfs subvolume's own device number is not it.
std::string FileSystemOf(const std::vector<MountedRoot>& rows, int fd, const struct stat& st) {
  const MountedRoot* own = MountOf(rows, fd);
  return own != nullptr ? own->device : DeviceText(st.st_dev);
}

// The whole path the system gives the open fd now; "" when it gives none.
std::string PathOf(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  const ssize_t got = readlink(link, &path[0], path.size());
  if (got <= 0 || static_cast<size_t>(got) >= path.size() || path[0] != '/') return std::string();
  path.resize(static_cast<size_t>(got));
  return path;
}

// The names in the open directory fd, "." and ".." left out, at most
// kEntriesCompared; false when it cannot be read.
bool NamesIn(int fd, std::vector<std::string>* names) {
  const int own = OpenRetrying(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return false;
  }
  errno = 0;
  while (names->size() < kEntriesCompared) {
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    names->push_back(name);
  }
  const bool read = errno == 0;
  closedir(dir);
  return read;
}

bool IsWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The layers of one overlay, each open, top (upper) first.
struct Layers {
  std::vector<std::unique_ptr<Descriptor>> dirs;
  std::vector<std::string> names;  // as the overlay's options give them
};

// Whether what the overlay, open at root, shows at its top matches its
// layers: every entry it shows is held by a layer, the topmost one holding
// it (a file: same type, size and times, and the inode of that layer's or
// a lower one's, where a copy made in the upper layer keeps its origin's);
// every entry of a layer that no layer above holds is shown; and every
// layer shows one of its own (the top one may show its root's inode). why
// says what does not.
bool LayersMatch(int root, const Layers& layers, std::string* why) {
  const size_t count = layers.dirs.size();
  std::vector<bool> seen(count, false);
  struct stat rootStat, layerStat;
  if (fstat(root, &rootStat) == 0 && fstat(layers.dirs[0]->get(), &layerStat) == 0 &&
      rootStat.st_ino == layerStat.st_ino)
    seen[0] = true;
  std::vector<std::string> names;
  if (!NamesIn(root, &names)) {
    *why = "its root cannot be read";
    return false;
  }
  for (const std::string& name : names) {
    struct stat shown;
    if (fstatat(root, name.c_str(), &shown, AT_SYMLINK_NOFOLLOW) != 0) continue;
    size_t top = count;
    struct stat held;
    for (size_t k = 0; k < count && top == count; ++k)
      if (fstatat(layers.dirs[k]->get(), name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0) top = k;
    if (top == count || IsWhiteout(held) || (held.st_mode & S_IFMT) != (shown.st_mode & S_IFMT)) {
      *why = "it shows " + name + ", which its layers do not hold";
      return false;
    }
    if (!S_ISDIR(shown.st_mode)) {
      bool origin = false;
      struct stat below;
      for (size_t k = top; k < count && !origin; ++k) {
        origin = fstatat(layers.dirs[k]->get(), name.c_str(), &below, AT_SYMLINK_NOFOLLOW) == 0 &&
                 below.st_ino == shown.st_ino;
      }
      if (!origin || held.st_size != shown.st_size || !SameTime(held.st_mtim, shown.st_mtim) ||
          !SameTime(held.st_ctim, shown.st_ctim)) {
        *why = "it shows " + name + " as another file than its layers hold";
        return false;
      }
    }
    seen[top] = true;
  }
  for (size_t k = 0; k < count; ++k) {
    std::vector<std::string> held;
    if (!NamesIn(layers.dirs[k]->get(), &held)) {
      *why = "its layer " + layers.names[k] + " cannot be read";
      return false;
    }
    for (const std::string& name : held) {
      struct stat st;
      if (fstatat(layers.dirs[k]->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          IsWhiteout(st))
        continue;
      bool above = false;
      for (size_t j = 0; j < k && !above; ++j)
        above = fstatat(layers.dirs[j]->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!above && fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = "its layer " + layers.names[k] + " holds " + name + ", which it does not show";
        return false;
      }
    }
    if (!seen[k]) {
      *why = "nothing it shows tells that " + layers.names[k] + " is its layer";
      return false;
    }
  }
  return true;
}

// The overlay that row mounts, its layers opened where its options name
// them (a relative name beside the mount point, where it was mounted from)
// and checked against what it shows; false with why when they cannot be.
bool OpenLayers(const MountedRoot& row, Layers* layers, std::string* why) {
  Descriptor root(OpenRetrying(AT_FDCWD, row.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (root.get() < 0 || fstat(root.get(), &st) != 0 || DeviceText(st.st_dev) != row.device) {
    *why = "its mount point cannot be reached";
    return false;
  }
  const std::vector<std::string> names = OverlayLayerPaths(row.options);
  if (names.empty()) {
    *why = "the mount table names none of its layers";
    return false;
  }
  const size_t slash = row.point.rfind('/');
  const std::string beside = slash == 0 ? "/" : row.point.substr(0, slash);
  for (const std::string& name : names) {
    const std::string path = name[0] == '/' ? name : beside + "/" + name;
    std::unique_ptr<Descriptor> dir(
        new Descriptor(OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (dir->get() < 0) {
      *why = "its layer " + name +
             (errno == ENOENT ? std::string(" is not found")
                              : " cannot be opened: " + std::string(strerror(errno)));
      return false;
    }
    layers->dirs.push_back(std::move(dir));
    layers->names.push_back(name);
  }
  return LayersMatch(root.get(), *layers, why);
}

// The row that mounts the whole overlay of device; nullptr when none does.
const MountedRoot* WholeOverlay(const std::vector<MountedRoot>& rows, const std::string& device) {
  for (const MountedRoot& row : rows)
    if (row.type == "overlay" && row.device == device && row.root == "/") return &row;
  return nullptr;
}

// Opens path (relative, below the open directory at) one component at a
// time, never through a symbolic link; -1 (errno set) when it cannot.
int OpenBelow(int at, const std::string& path) {
  Descriptor dir(OpenRetrying(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t from = 0;
  while (dir.get() >= 0 && from < path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    if (end > from) {
      const std::string name = path.substr(from, end - from);
      dir.reset(
          OpenRetrying(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    from = end + 1;
  }
  return dir.release();
}

// The mounted directories that show the open directory fd (whole path
// path) or one below it under another name, by the mount table: mounts of
// its file system whose root lies at or below it. Each is checked to be
// that mount's root now.
void AddViews(const std::vector<MountedRoot>& rows, int fd, const std::string& path,
              std::vector<OverlayLayer>* views) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  const std::string device = FileSystemOf(rows, fd, st);
  for (const std::string& point : MountPointsWithin(rows, device, path)) {
    Descriptor view(OpenRetrying(AT_FDCWD, point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat shown;
    if (view.get() < 0 || fstat(view.get(), &shown) != 0) continue;
    const MountedRoot* mount = MountOf(rows, view.get());
    if (mount != nullptr ? mount->device != device || mount->point != point
                         : shown.st_dev != st.st_dev)
      continue;
    views->push_back(OverlayLayer{point, IdentityOf(shown)});
  }
}

// Every directory that shows the files of the open directory fd (whole
// path path): itself, the mounts of it or of a directory below it, and
// when it lies on an overlay, the same directory in each of its layers, with
// theirs. false with why when an overlay on the way cannot be resolved.
bool AddCounterparts(const std::vector<MountedRoot>& rows, int fd, const std::string& path,
                     int depth, std::vector<OverlayLayer>* shown, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = "a layer cannot be read";
    return false;
  }
  shown->push_back(OverlayLayer{path, IdentityOf(st)});
  AddViews(rows, fd, path, shown);
  if (!OnOverlay(fd)) return true;
  const MountedRoot* own = MountOf(rows, fd);
  const MountedRoot* whole = WholeOverlay(rows, DeviceText(st.st_dev));
  if (depth >= kDeepestStack || own == nullptr || whole == nullptr ||
      !PathWithinDir(path, own->point, false)) {
    *why = "the overlay that " + path + " lies on is not in the mount table";
    return false;
  }
  Layers layers;
  std::string inner;
  if (!OpenLayers(*whole, &layers, &inner)) {
    *why = path + " lies on the overlay " + whole->point + ", which cannot be resolved: " + inner;
    return false;
  }
  // Where the directory lies in the overlay, from its root.
  const std::string below =
      (own->root == "/" ? std::string() : own->root) + path.substr(own->point.size());
  for (size_t k = 0; k < layers.dirs.size(); ++k) {
    Descriptor dir(OpenBelow(layers.dirs[k]->get(), below));
    if (dir.get() < 0) {
      if (errno == ENOENT) continue;  // this layer does not hold it
      *why = "the layer " + layers.names[k] + " cannot be read";
      return false;
    }
    std::string layerPath = PathOf(dir.get());
    if (layerPath.empty()) layerPath = layers.names[k] + below;
    if (!AddCounterparts(rows, dir.get(), layerPath, depth + 1, shown, why)) return false;
  }
  return true;
}

dev_t DeviceNumber(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return 0;
  return makedev(static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10)),
                 static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 10)));
}

}  // namespace

int posix::OnOverlayFileSystem(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return -1;
  return static_cast<unsigned long>(fs.f_type) == kOverlayMagic ? 1 : 0;
}

Result<ViewKind> PosixPlatform::ViewKindOf(const FileHandle& dir) {
  if (!dir.IsOpen()) return ErrorStatus(EBADF);
  // The types of statfs (linux/magic.h names some of them).
  static const struct {
    unsigned long type;
    ViewKind kind;
  } kViews[] = {
      {kOverlayMagic, ViewKind::kOverlay},
      {0x65735546, ViewKind::kFuse},  // fuse, fuseblk, virtiofs
      {0x6969, ViewKind::kNfs},
      {0x517B, ViewKind::kSmb},      // smbfs
      {0xFF534D42, ViewKind::kSmb},  // cifs
      {0xFE534D42, ViewKind::kSmb},  // smb3
      {0x01021997, ViewKind::kNineP},
  };
  struct statfs fs;
  if (fstatfs(static_cast<int>(dir.Number()), &fs) != 0) return ErrnoStatus();
  ViewKind kind = ViewKind::kNone;
  for (const auto& view : kViews)
    if (static_cast<unsigned long>(fs.f_type) == view.type) kind = view.kind;
  return kind;
}

Result<std::vector<FileIdentity>> PosixPlatform::MountedWithin(const std::string& dir,
                                                               const FileIdentity&) {
  std::string table;
  if (!ReadMountTable(&table))
    return Status::Error(StatusKind::kFailed, "the mount table cannot be read");
  const std::vector<MountedRoot> rows = MountedRootsIn(table);
  Descriptor fd(OpenRetrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoStatus();
  std::vector<OverlayLayer> shown;
  std::string why;
  // An overlay that cannot be resolved leaves its layers out; the mounts
  // found before stay.
  (void)AddCounterparts(rows, fd.get(), dir, 0, &shown, &why);
  std::vector<FileIdentity> identities;
  for (const OverlayLayer& view : shown) identities.push_back(view.identity);
  return identities;
}

Result<std::vector<OverlayMount>> PosixPlatform::ReadOverlayMounts() {
  std::string table;
  if (!ReadMountTable(&table))
    return Status::Error(StatusKind::kFailed, "the mount table cannot be read");
  std::vector<OverlayMount> mounts;
  const std::vector<MountedRoot> rows = MountedRootsIn(table);
  for (const MountedRoot& row : rows) {
    if (row.type != "overlay") continue;
    OverlayMount mount;
    mount.mountPoint = row.point;
    mount.device = static_cast<uint64_t>(DeviceNumber(row.device));
    // A mount of a directory of the overlay shows the same layers.
    const MountedRoot* whole = WholeOverlay(rows, row.device);
    Layers layers;
    mount.resolved = whole != nullptr && OpenLayers(*whole, &layers, &mount.why);
    if (whole == nullptr) mount.why = "its root is mounted nowhere";
    for (size_t k = 0; mount.resolved && k < layers.dirs.size(); ++k) {
      std::string path = PathOf(layers.dirs[k]->get());
      if (path.empty()) path = layers.names[k];
      mount.resolved =
          AddCounterparts(rows, layers.dirs[k]->get(), path, 1, &mount.layers, &mount.why);
    }
    if (!mount.resolved) mount.layers.clear();
    mounts.push_back(std::move(mount));
  }
  return mounts;
}
