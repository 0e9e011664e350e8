// What the tests of the platform layer share (platform_test_support.h).
#include "platform/platform_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testing/test_support.h"

// The platform under test.
Platform& ThePlatform() {
  static const std::unique_ptr<Platform> platform = NewSystemPlatform();
  return *platform;
}

// The handle opened, or one not open.
FileHandle Opened(Result<FileHandle> opened) { return opened.ok() ? opened.Take() : FileHandle(); }

// The system's number of the handle opened (closed again at once), or -1.
long long Number(const Result<FileHandle>& opened) { return opened.ok() ? opened->Number() : -1; }

// 0 for success, -1 for a failure.
int Code(const Status& status) { return status.ok() ? 0 : -1; }

// The count read, or -1 for a failure.
long long Count(const Result<size_t>& read) {
  return read.ok() ? static_cast<long long>(*read) : -1;
}

// 1 with an entry, 0 at the end of the directory, -1 for a failure.
int More(const Result<bool>& next) { return !next.ok() ? -1 : *next ? 1 : 0; }

FileHandle OpenedRecorded(Result<FileHandle> opened, OpenCheck* check) {
  *check = opened.ok()                                ? OpenCheck::kOpened
           : opened.status().Is(StatusKind::kChanged) ? OpenCheck::kChanged
                                                      : OpenCheck::kCannotOpen;
  return Opened(std::move(opened));
}

// The current directory into *path; false when it cannot be read.
bool CurrentDirInto(std::string* path) {
  Result<std::string> current = ThePlatform().CurrentDir();
  if (current.ok()) *path = current.Take();
  return current.ok();
}

// A handle that is no directory (a file's), as a parent.
FileHandle NoDirectory() { return Opened(ThePlatform().OpenRead("/proc/self/stat")); }

// A handle that is no list.
FileHandle& NoList() {
  static FileHandle none;
  return none;
}

// The wait status of a child, once it has ended.
int WaitChild(pid_t pid) {
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs body in a forked child whose result is its exit code; returns the
// wait status. Output buffered by the test runner is flushed first so the
// child does not repeat it.
int RunInChild(const std::function<int()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return WaitChild(pid);
}

ChildOutput CaptureStdOut(const std::function<void()>& body) {
  ChildOutput result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);
    body();
    _exit(0);
  }
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  result.status = WaitChild(pid);
  return result;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}
