// What the tests of the platform layer share: the platform under test, the
// old-style views of its results that the checks compare (-1 for a failure),
// and children to run a body in.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/platform.h"

// The platform under test.
Platform& ThePlatform();
// The handle opened, or one not open.
FileHandle Opened(Result<FileHandle> opened);
// The system's number of the handle opened (closed again at once), or -1.
long long Number(const Result<FileHandle>& opened);
// 0 for success, -1 for a failure.
int Code(const Status& status);
// The count read, or -1 for a failure.
long long Count(const Result<size_t>& read);
// 1 with an entry, 0 at the end of the directory, -1 for a failure.
int More(const Result<bool>& next);

// What a recorded open found.
enum class OpenCheck { kOpened, kCannotOpen, kChanged };
FileHandle OpenedRecorded(Result<FileHandle> opened, OpenCheck* check);

// The current directory into *path; false when it cannot be read.
bool CurrentDirInto(std::string* path);
// A handle that is no directory (a file's), as a parent.
FileHandle NoDirectory();
// A handle that is no list.
FileHandle& NoList();

// The wait status of a child, once it has ended.
int WaitChild(pid_t pid);
// Runs body in a forked child whose result is its exit code; returns the
// wait status. Output buffered by the test runner is flushed first so the
// child does not repeat it.
int RunInChild(const std::function<int()>& body);

// Everything a child writes to standard output, and its wait status.
struct ChildOutput {
  std::string out;
  int status = -1;
};
ChildOutput CaptureStdOut(const std::function<void()>& body);

// The mode of path (its last name not followed); 0 when it has none.
mode_t ModeOf(const std::string& path);
