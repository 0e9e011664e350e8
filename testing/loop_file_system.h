// Real file systems for tests that need one of a given type (XFS, btrfs,
// ext4), and what such tests measure on them.
#pragma once

#include <string>

#include "testing/test_support.h"

// A file system of type made on a sparse image in a temporary directory,
// mounted on a loop device there; unmounted, detached and removed when the
// object goes away, also after a failed assertion. Where the machine refuses
// (no mkfs, no loop device, no mount), ready() is false and why() says why.
class LoopFileSystem {
 public:
  // options: more words for mkfs (ext4 with "-I 128" keeps times to the
  // second); mountOptions: the file system's own options for mount (btrfs
  // "compress-force=zstd").
  LoopFileSystem(const std::string& type, long long megabytes, const std::string& options = "",
                 const std::string& mountOptions = "");
  ~LoopFileSystem();
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  bool ready() const { return Mounted; }
  const std::string& why() const { return Why; }
  const std::string& path() const { return Mount; }
  std::string operator/(const std::string& relative) const { return Mount + "/" + relative; }

 private:
  TempDir dir;
  std::string Mount = dir / "mnt";
  std::string Device;
  std::string Why;
  bool Mounted = false;
};

// Bytes free on the file system of path, once pending frees are done; -1
// when statvfs fails.
long long FreeBytes(const std::string& path);

// True when filefrag shows every extent of path shared; its map in *map.
bool ExtentsShared(const std::string& path, std::string* map);

// size bytes that no compression or sharing makes alike by chance, the same
// for the same seed.
std::string RandomBytes(size_t size, unsigned seed);
