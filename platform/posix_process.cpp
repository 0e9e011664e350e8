// POSIX: names and arguments as bytes, the environment, random numbers.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <malloc.h>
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

const char kPathSeparator = '/';
const size_t kLongestPath = PATH_MAX;
const bool kNamesMayHoldCtrlZ = true;
const int64_t kSecondsBefore1970 = 0;

namespace {

// Raises the soft limit of open files to the hard limit.
void RaiseFileLimit() {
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

}  // namespace

PosixPlatform::PosixPlatform() {
  RaiseFileLimit();
  (void)mallopt(M_ARENA_MAX, kMemoryArenas);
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

bool NameMatchesPattern(const char* pattern, const char* name) {
  return fnmatch(pattern, name, 0) == 0;
}

bool PathWithin(const std::string& path, const std::string& dir) {
  return PathWithinDir(path, dir, false);
}

bool ProgramArguments(int*, char***) { return true; }

bool RunByAdministrator() { return geteuid() == 0; }

const char* ExampleStartPath() { return "~/work"; }

bool GetEnvironment(const char* name, std::string* value) {
  const char* text = getenv(name);
  if (text == nullptr) {
    value->clear();
    return false;
  }
  value->assign(text);
  return true;
}
