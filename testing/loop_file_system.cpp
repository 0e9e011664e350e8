/*
 * Builds a scratch file system on a loop device for tests, and measures it. The constructor goes
 * image, mkfs, losetup, mount, stopping at the first failure with Why set. The destructor undoes
 * only the steps that reached Device or Mounted. FreeBytes, ExtentsShared and RandomBytes are free
 * helpers for what tests check on such a mount.
 */
#include "testing/loop_file_system.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

LoopFileSystem::LoopFileSystem(const std::string& type, long long megabytes,
                               const std::string& options, const std::string& mountOptions) {
  const std::string image = dir / "image";
  const std::string mkfs = "/usr/sbin/mkfs." + type;
  if (access(mkfs.c_str(), X_OK) != 0) {
    Why = mkfs + " is missing (Debian package " +
          (type == "xfs"    ? "xfsprogs"
           : type == "ext4" ? "e2fsprogs"
                            : type + "-progs") +
          ")";
    return;
  }
  std::string output;
  // Empties a leftover image, or creates it, so the truncate below grows a sparse file: 64
  // megabytes become 64 << 20 = 67108864 bytes.
  if (truncate(image.c_str(), 0) != 0) WriteFile(image, "");
  const std::string force = type == "btrfs" ? "-f " : type == "ext4" ? "-F " : "";
  if (truncate(image.c_str(), megabytes << 20) != 0 ||
      !Shell(mkfs + " -q " + force + options + " " + image, &output)) {
    Why = "cannot make " + type + ": " + output;
    return;
  }
  if (!Shell("losetup -f --show " + image, &output)) {
    Why = "no loop device: " + output;
    return;
  }
  // losetup --show prints the device name on its first line.
  Device = output.substr(0, output.find('\n'));
  MakeDirs(Mount);
  if (mount(Device.c_str(), Mount.c_str(), type.c_str(), 0,
            mountOptions.empty() ? nullptr : mountOptions.c_str()) != 0) {
    Why = "cannot mount " + type + (mountOptions.empty() ? "" : " with " + mountOptions) +
          " on a loop device: " + std::string(strerror(errno));
    return;
  }
  Mounted = true;
}

LoopFileSystem::~LoopFileSystem() {
  // A lazy detach, so open files in the mount do not block teardown. A failed mount still leaves
  // Device set, so the loop device is released.
  if (Mounted) umount2(Mount.c_str(), MNT_DETACH);
  if (!Device.empty()) Shell("losetup -d " + Device);
}

long long FreeBytes(const std::string& path) {
  Shell("sync -f " + path);
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) return -1;
  return static_cast<long long>(fs.f_bfree) * static_cast<long long>(fs.f_frsize);
}

bool ExtentsShared(const std::string& path, std::string* map) {
  if (!Shell("/usr/sbin/filefrag -v " + path, map)) return false;
  // Every line of the map but four must mention shared: a map of seven lines needs exactly three
  // mentions.
  return Count(*map, "shared") > 0 && Count(*map, "shared") == Count(*map, "\n") - 4;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}
