/*
 * Tests the system platform's calls for text and binary files, temporary files, listed deletes,
 * showable text, delete lists, directories, standard output and the console, against real files,
 * processes and pseudo-terminals. Small adapters (Opened, Number, Code, Count, More) turn the
 * platform's Result and Status values into handles or plain integers, so each expectation compares
 * one number. Tests that could hang, end the process or change process-wide state (file size
 * limits, sessions, terminal mode, signals) run their body in a forked child. They judge it by its
 * wait status or by what it writes to a pipe or a pseudo-terminal. Most tests build their files in
 * a fresh TempDir, so cases share files only where a loop reuses one directory.
 */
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

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testing/test_support.h"

namespace {

// The platform under test.
Platform& System() {
  // Built on the first call and kept for the whole process; forked children use their inherited
  // copy of the same object.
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
  // Widened to long long so that -1 can stand for a failure beside any count, 0 included.
  return read.ok() ? static_cast<long long>(*read) : -1;
}

// 1 with an entry, 0 at the end of the directory, -1 for a failure.
int More(const Result<bool>& next) { return !next.ok() ? -1 : *next ? 1 : 0; }

// What a recorded open found.
enum class OpenCheck { kOpened, kCannotOpen, kChanged };

// kChanged means the file was found but is not as recorded; every other failure counts as
// kCannotOpen. The handle is taken only when the open succeeded, otherwise a handle that is not
// open comes back.
FileHandle OpenedRecorded(Result<FileHandle> opened, OpenCheck* check) {
  *check = opened.ok()                                ? OpenCheck::kOpened
           : opened.status().Is(StatusKind::kChanged) ? OpenCheck::kChanged
                                                      : OpenCheck::kCannotOpen;
  return Opened(std::move(opened));
}

// The current directory into *path; false when it cannot be read.
bool CurrentDirInto(std::string* path) {
  // The Result is tested before Take, so *path is left as it was when the call fails.
  Result<std::string> current = System().CurrentDir();
  if (current.ok()) *path = current.Take();
  return current.ok();
}

// A handle that is no directory (a file's), as a parent.
FileHandle NoDirectory() { return Opened(System().OpenRead("/proc/self/stat")); }

// A handle that is no list.
FileHandle& NoList() {
  // One default handle shared by every caller and never opened, so the list calls always see a
  // handle that is no list.
  static FileHandle none;
  return none;
}

// The wait status of a child, once it has ended.
int WaitChild(pid_t pid) {
  int status = -1;
  // Restarts the wait when a signal interrupts it; on any other failure status keeps -1, which no
  // WIFEXITED or WIFSIGNALED check accepts as a normal exit.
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
  // _exit skips exit-time handlers and stdio flushing in the child, so the parent's buffers and
  // atexit work are not run twice. Only the low 8 bits of body's result reach the wait status.
  if (pid == 0) _exit(body());
  return WaitChild(pid);
}

// Everything a child writes to standard output, and its wait status.
struct ChildOutput {
  std::string out;
  int status = -1;
};

// The child's standard output becomes the pipe's write end; the parent reads until end of file and
// only then waits, so a child writing more than the pipe holds never blocks on a full pipe.
ChildOutput CaptureStdOut(const std::function<void()>& body) {
  ChildOutput result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    // No child runs: out stays empty and status stays -1, which fails the callers' WIFEXITED
    // checks.
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    // Makes the pipe the child's descriptor 1; the original write end is closed right after,
    // leaving a single copy in the child.
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[1]);
    body();
    // Reached only when body returns; a body that ends the process itself, as ProcessExit does,
    // gives its own exit code instead of 0.
    _exit(0);
  }
  // The parent must close its own write end, or read would never return 0 and the loop below would
  // never end.
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  // EINTR restarts the read; any other error ends reading with what has arrived so far.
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
  // A path that cannot be examined gives 0, a mode with no file type bits, so S_ISDIR, S_ISLNK and
  // equality with a real mode all fail.
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// ---------------------------------------------------------------------------
// Text-mode files.

TEST(PlatformFile, AppendTextWritesCrLfAfterExistingContents) {
  // before is written only when exists is set; writes go in order through one handle, and after is
  // the whole file once it is closed.
  struct Case {
    const char* name;
    bool exists;
    std::string before;
    std::vector<std::string> writes;
    std::string after;
  };
  // Ten thousand line feeds, each expected to become CR LF, so the output is twice the input's
  // length.
  const std::string manyLines(10000, '\n');
  const Case cases[] = {
      {"missing file is created", false, "", {"a\nb"}, "a\r\nb"},
      {"empty file", true, "", {"x\n"}, "x\r\n"},
      {"contents kept, not translated", true, "old\nline\r\n", {"new\n"}, "old\nline\r\nnew\r\n"},
      {"several writes follow each other", true, "1", {"\n2", "", "\n\n"}, "1\r\n2\r\n\r\n"},
      {"lone CR and NUL pass unchanged",
       false,
       "",
       {std::string("a\rb\0c", 5)},
       std::string("a\rb\0c", 5)},
      {"long text crosses the write chunks", false, "", {manyLines}, Crlf(manyLines)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "log.txt";
    // Clears what the previous case left; the result is ignored because the file is often absent.
    unlink(path.c_str());
    if (c.exists) WriteFile(path, c.before);
    // OpenAppendText must create the file for the cases with exists false.
    FileHandle handle = Opened(System().OpenAppendText(path.c_str()));
    ASSERT_TRUE(handle.IsOpen());
    for (const std::string& text : c.writes)
      EXPECT_EQ(0, Code(System().Write(handle, text.data(), text.size())));
    EXPECT_EQ(0, Code(handle.Close()));
    EXPECT_EQ(c.after, ReadFile(path));
  }
}

TEST(PlatformFile, AppendTextLandsAtEndAfterOtherWriters) {
  TempDir dir;
  std::string path = dir / "log.txt";
  FileHandle handle = Opened(System().OpenAppendText(path.c_str()));
  ASSERT_TRUE(handle.IsOpen());
  EXPECT_EQ(0, Code(System().Write(handle, "a\n", 2)));
  // A second descriptor appends between the platform's two writes. The expected "a\r\notherb\r\n"
  // shows the second write lands after "other", at the file's end rather than at the handle's
  // earlier offset.
  int other = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  ASSERT_EQ(5, write(other, "other", 5));
  close(other);
  EXPECT_EQ(0, Code(System().Write(handle, "b\n", 2)));
  EXPECT_EQ(0, Code(handle.Close()));
  EXPECT_EQ("a\r\notherb\r\n", ReadFile(path));
}

TEST(PlatformFile, AppendTextFailsOnMissingDirectoryAndOnDirectory) {
  TempDir dir;
  EXPECT_EQ(-1, Number(System().OpenAppendText((dir / "missing/log.txt").c_str())));
  EXPECT_EQ(-1, Number(System().OpenAppendText(dir.path().c_str())));
  // The failed open must not have created the missing parent directory.
  EXPECT_FALSE(FileExists(dir / "missing"));
}

TEST(PlatformFile, WriteReportsFailureAndShortWrite) {
  // Every write to /dev/full fails with no space left, so Write must report a failure even though
  // the open succeeds.
  if (access("/dev/full", W_OK) == 0) {
    FileHandle handle = Opened(System().OpenAppendText("/dev/full"));
    ASSERT_TRUE(handle.IsOpen());
    EXPECT_EQ(-1, Code(System().Write(handle, "x\n", 2)));
    (void)handle.Close();
  } else {
    printf("skipped /dev/full: not present\n");
  }

  TempDir dir;
  std::string path = dir / "ro.txt";
  WriteFile(path, "data");
  FileHandle readOnly = Opened(System().OpenRead(path.c_str()));
  ASSERT_TRUE(readOnly.IsOpen());
  EXPECT_EQ(-1, Code(System().Write(readOnly, "x", 1)));
  EXPECT_EQ(0, Code(readOnly.Close()));
  // A default handle, never opened, must fail without writing anywhere.
  EXPECT_EQ(-1, Code(System().Write(FileHandle(), "x", 1)));

  // A file size limit makes the kernel accept only part of the bytes.
  int status = RunInChild([&] {
    // With SIGXFSZ ignored, exceeding the limit ends the write short or with an error instead of
    // killing the child.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 10 bytes: at most 10 of the 100 bytes are accepted, and Write must
    // report that as a failure, not a success.
    struct rlimit limit = {10, 10};
    // Exit codes 2 and 3 name the setup step that failed; 1 means Write claimed success, 0 means
    // it reported the failure.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    std::string name;
    FileHandle handle = Opened(System().CreateTemp(dir.path().c_str(), "~ZORB", &name));
    if (!handle) return 3;
    char bytes[100] = {};
    return Code(System().Write(handle, bytes, sizeof bytes)) == -1 ? 0 : 1;
  });
  // The exit code is read only after WIFEXITED holds; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(PlatformFile, CloseReleasesHandleAndReportsBadHandle) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, "x");
  FileHandle handle = Opened(System().OpenRead(path.c_str()));
  ASSERT_TRUE(handle.IsOpen());
  EXPECT_EQ(0, Code(handle.Close()));
  // The first Close leaves the handle not open, so closing it again fails like closing a handle
  // that never was open.
  EXPECT_EQ(-1, Code(handle.Close()));
  EXPECT_EQ(-1, Code(FileHandle().Close()));
}

// ---------------------------------------------------------------------------
// Reading.

TEST(PlatformFile, ReadGivesBytesAndReadAtKeepsPosition) {
  TempDir dir;
  std::string path = dir / "data.bin";
  std::string bytes;
  // 100000 bytes whose values change from one offset to the next, so a read taken at the wrong
  // offset shows as a mismatch.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(path, bytes);
  FileHandle handle = Opened(System().OpenRead(path.c_str()));
  ASSERT_TRUE(handle.IsOpen());

  char head[10];
  ASSERT_EQ(10, Count(System().Read(handle, head, sizeof head)));
  EXPECT_EQ(bytes.substr(0, 10), std::string(head, 10));

  std::string middle(5000, '\0');
  ASSERT_EQ(5000, Count(System().ReadAt(handle, &middle[0], middle.size(), 50000)));
  EXPECT_EQ(bytes.substr(50000, 5000), middle);
  char tail[100];
  // Only 40 bytes remain from bytes.size() - 40, so the 100-byte request returns 40.
  EXPECT_EQ(40, Count(System().ReadAt(handle, tail, sizeof tail, bytes.size() - 40)));
  // An offset past the end gives a count of 0, not a failure.
  EXPECT_EQ(0, Count(System().ReadAt(handle, tail, sizeof tail, bytes.size() + 10)));

  // The position is still after the first read; the rest comes whole, then 0.
  std::string rest(bytes.size(), '\0');
  // Read resumes at offset 10: the ReadAt calls did not move the position, so 99990 bytes come in
  // one call.
  EXPECT_EQ(static_cast<long long>(bytes.size() - 10),
            Count(System().Read(handle, &rest[0], rest.size())));
  rest.resize(bytes.size() - 10);
  EXPECT_EQ(bytes.substr(10), rest);
  EXPECT_EQ(0, Count(System().Read(handle, head, sizeof head)));
  EXPECT_EQ(0, Code(handle.Close()));
}

TEST(PlatformFile, OpenReadRefusesFifoDirectoryAndMissingWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  // A FIFO with no writer: a plain open for reading would block until a writer appears.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  // A blocking open or read would hang here; the alarm ends the test instead.
  alarm(30);
  EXPECT_EQ(-1, Number(System().OpenRead(fifo.c_str())));
  EXPECT_EQ(-1, Number(System().OpenRead(dir.path().c_str())));
  EXPECT_EQ(-1, Number(System().OpenRead((dir / "missing").c_str())));
  // Cancels the alarm so it cannot fire during a later test.
  alarm(0);
}

// The times of path as the walk records them.
FileTimes TimesOfPath(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st));
  FileTimes times;
  times.modifiedSeconds = st.st_mtim.tv_sec;
  // tv_nsec is below one billion, so it fits in the uint32_t field.
  times.modifiedNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  times.changedSeconds = st.st_ctim.tv_sec;
  times.changedNanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return times;
}

// The device and inode of path, as the walk records them.
FileIdentity IdentityOfPath(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st));
  FileIdentity identity;
  // Both numbers are taken with lstat, so a symbolic link gives the link's own identity.
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  return identity;
}

TEST(PlatformFile, RecordedOpenTakesOnlyTheFileAsRecordedToTheNanosecond) {
  TempDir dir;
  const std::string path = dir / "f";
  // Each case starts from the file as recorded, its modification time put
  // far back, so that any write leaves another one however coarse the
  // file system's clock.
  const struct timespec longAgo[2] = {{1000000000, 5}, {1000000000, 5}};
  // timesKnown false records default FileTimes, so only identity and the size 5 are checked; check
  // is the outcome expected from the open.
  const struct Case {
    const char* what;
    std::function<void()> change;
    bool timesKnown;
    OpenCheck check;
  } cases[] = {
      {"nothing changed", [] {}, true, OpenCheck::kOpened},
      {"rewritten in place, its size kept",
       [&] {
         const int fd = open(path.c_str(), O_WRONLY);
         // Overwrites the first 3 of the 5 bytes: size and inode stay, only the modification and
         // status-change times move.
         ASSERT_EQ(3, pwrite(fd, "new", 3, 0));
         close(fd);
       },
       true, OpenCheck::kChanged},
      {"touched only, one nanosecond later",
       [&] {
         // One nanosecond after longAgo, so the check must compare nanoseconds, not just seconds.
         const struct timespec later[2] = {{1000000000, 6}, {1000000000, 6}};
         ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), later, 0));
       },
       true, OpenCheck::kChanged},
      {"rewritten, times not known", [&] { WriteFile(path, "other"); }, false, OpenCheck::kOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, "bytes");
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), longAgo, 0));
    // The times are read only after longAgo is applied, so they hold its modification time.
    const FileTimes recorded = c.timesKnown ? TimesOfPath(path) : FileTimes();
    const FileIdentity identity = IdentityOfPath(path);

    // Before the open: the open refuses the changed file.
    c.change();
    OpenCheck check = OpenCheck::kCannotOpen;
    FileHandle handle =
        OpenedRecorded(System().OpenRecorded(path.c_str(), identity, 5, recorded), &check);
    EXPECT_EQ(c.check, check);
    // The handle is open exactly when the expected outcome is kOpened.
    EXPECT_EQ(c.check == OpenCheck::kOpened, handle.IsOpen());
    if (handle.IsOpen()) (void)handle.Close();

    // While it is open: the check on the handle tells.
    WriteFile(path, "bytes");
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), longAgo, 0));
    const FileTimes again = c.timesKnown ? TimesOfPath(path) : FileTimes();
    // Second phase: the file is reset and recorded again, so this open must succeed for every
    // case.
    handle = OpenedRecorded(System().OpenRecorded(path.c_str(), identity, 5, again), &check);
    ASSERT_TRUE(handle.IsOpen());
    // Unchanged must hold before the change; after it, it must agree with whether the case expects
    // the open to succeed.
    EXPECT_TRUE(System().Unchanged(handle, 5, again));
    c.change();
    EXPECT_EQ(c.check == OpenCheck::kOpened, System().Unchanged(handle, 5, again));
    (void)handle.Close();
  }
}

TEST(PlatformFile, RecordedOpenInAHeldDirectoryChecksWhatTheWholePathWould) {
  TempDir dir;
  MakeDirs(dir / "d");
  const std::string path = dir / "d/f";
  // The index of the final name: path ends in "/f", so size() - 1 points at the 'f'.
  const size_t nameAt = path.size() - 1;
  const struct timespec longAgo[2] = {{1000000000, 5}, {1000000000, 5}};
  const struct Case {
    const char* what;
    std::function<void()> change;  // after the directory is held
    OpenCheck check;
    // Defaults to true; only the case whose status time would move anyway sets it to false.
    bool timesKnown = true;
  } cases[] = {
      {"nothing changed", [] {}, OpenCheck::kOpened},
      // The file itself behind the link, under another name: only the link
      // at the name tells (its new status time would tell too, so the times
      // are not known here).
      {"its name now a symbolic link to the file itself",
       [&] {
         // The hard link keeps the file's inode under the name "copy"; the original name then
         // becomes a symbolic link to it, so following the name reaches the same file.
         ASSERT_EQ(0, link(path.c_str(), (dir / "d/copy").c_str()));
         ASSERT_EQ(0, unlink(path.c_str()));
         ASSERT_EQ(0, symlink("copy", path.c_str()));
       },
       OpenCheck::kChanged, false},
      {"replaced by another file of its bytes",
       [&] {
         // A new file with the same bytes and times renamed over the name: only its inode differs
         // from the record.
         WriteFile(dir / "d/new", "bytes");
         ASSERT_EQ(0, utimensat(AT_FDCWD, (dir / "d/new").c_str(), longAgo, 0));
         ASSERT_EQ(0, rename((dir / "d/new").c_str(), path.c_str()));
       },
       OpenCheck::kChanged},
      {"shrunk", [&] { ASSERT_EQ(0, truncate(path.c_str(), 2)); }, OpenCheck::kChanged},
      {"touched only", [&] { ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), nullptr, 0)); },
       OpenCheck::kChanged},
      {"deleted", [&] { ASSERT_EQ(0, unlink(path.c_str())); }, OpenCheck::kCannotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's leftovers: the link case leaves a symbolic link at path and the
    // file under "copy".
    unlink(path.c_str());
    unlink((dir / "d/copy").c_str());
    WriteFile(path, "bytes");
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), longAgo, 0));
    const FileTimes recorded = c.timesKnown ? TimesOfPath(path) : FileTimes();
    const FileIdentity identity = IdentityOfPath(path);

    // The directory is held before the change, so each change happens inside a directory already
    // open.
    FileHandle held = Opened(System().OpenHeldDir((dir / "d").c_str()));
    ASSERT_TRUE(held.IsOpen());
    c.change();
    // A default handle, which makes OpenRecordedAt go by the whole path.
    const FileHandle whole;
    // Each case is tried through the held directory and by the whole path; both must give the same
    // outcome.
    for (const FileHandle* at : std::initializer_list<const FileHandle*>{&held, &whole}) {
      SCOPED_TRACE(!*at ? "by the whole path" : "by its name in the held directory");
      OpenCheck check = OpenCheck::kCannotOpen;
      FileHandle handle = OpenedRecorded(
          System().OpenRecordedAt(*at, path.c_str(), nameAt, identity, 5, recorded), &check);
      EXPECT_EQ(c.check, check);
      EXPECT_EQ(c.check == OpenCheck::kOpened, handle.IsOpen());
      if (handle.IsOpen()) (void)handle.Close();
    }
    (void)held.Close();
  }
  // A directory reached through a symbolic link on the way is not held.
  ASSERT_EQ(0, symlink("d", (dir / "link").c_str()));
  // Both forms are refused, the second even though its last component is "." inside the directory
  // the link reaches.
  EXPECT_EQ(-1, Number(System().OpenHeldDir((dir / "link").c_str())));
  EXPECT_EQ(-1, Number(System().OpenHeldDir((dir / "link/.").c_str())));
}

// ---------------------------------------------------------------------------
// Temporary file.

TEST(PlatformTemp, NameIsDirPrefixAndFirstFreeNumber) {
  TempDir dir;
  std::string name;
  FileHandle first = Opened(System().CreateTemp(dir.path().c_str(), "~ZORB", &name));
  ASSERT_TRUE(first.IsOpen());
  // The first free number is 1, appended to the prefix with one separator after the directory; the
  // file is regular with mode 0600.
  EXPECT_EQ(dir / "~ZORB1", name);
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), ModeOf(name));

  // Binary: a line feed stays one byte.
  EXPECT_EQ(0, Code(System().Write(first, "a\nb", 3)));
  EXPECT_EQ(0, Code(first.Close()));
  EXPECT_EQ("a\nb", ReadFile(name));

  // A directory ending in a separator gets none added.
  FileHandle second = Opened(System().CreateTemp((dir.path() + "/").c_str(), "~ZORB", &name));
  ASSERT_TRUE(second.IsOpen());
  EXPECT_EQ(dir / "~ZORB2", name);
  EXPECT_EQ(0, Code(second.Close()));
  // Creating the second temporary file leaves the first one's contents alone.
  EXPECT_EQ("a\nb", ReadFile(dir / "~ZORB1"));

  // Taken names, whatever they are, are passed over; no leading zeros.
  for (int i = 3; i <= 10; ++i) WriteFile(dir / ("~ZORB" + std::to_string(i)), "taken");
  // A directory also takes its number; together with the files 3 to 10 it leaves 12 as the first
  // free one.
  ASSERT_EQ(0, mkdir((dir / "~ZORB11").c_str(), 0755));
  FileHandle later = Opened(System().CreateTemp(dir.path().c_str(), "~ZORB", &name));
  ASSERT_TRUE(later.IsOpen());
  EXPECT_EQ(dir / "~ZORB12", name);
  EXPECT_EQ(0, Code(later.Close()));
  EXPECT_EQ("taken", ReadFile(dir / "~ZORB3"));
}

TEST(PlatformTemp, PlantedSymlinkIsNeverFollowed) {
  TempDir dir;
  std::string target = dir / "target";
  WriteFile(target, "precious");
  // Symbolic links hold numbers 1 and 2, one to an existing file and one dangling; both count as
  // taken.
  ASSERT_EQ(0, symlink(target.c_str(), (dir / "~ZORB1").c_str()));
  ASSERT_EQ(0, symlink((dir / "nowhere").c_str(), (dir / "~ZORB2").c_str()));

  std::string name;
  FileHandle handle = Opened(System().CreateTemp(dir.path().c_str(), "~ZORB", &name));
  ASSERT_TRUE(handle.IsOpen());
  EXPECT_EQ(dir / "~ZORB3", name);
  EXPECT_EQ(0, Code(System().Write(handle, "junk", 4)));
  EXPECT_EQ(0, Code(handle.Close()));
  // The writes reached only the new ~ZORB3: the link's target keeps its bytes, the dangling link's
  // target is not created, and ~ZORB1 is still a link.
  EXPECT_EQ("precious", ReadFile(target));
  EXPECT_FALSE(FileExists(dir / "nowhere"));
  EXPECT_TRUE(S_ISLNK(ModeOf(dir / "~ZORB1")));
}

TEST(PlatformTemp, UnusableDirectoryFallsBackToTmpdir) {
  TempDir dir;
  TempDir fallback;
  // TMPDIR points at fallback for the rest of this test.
  ScopedEnv tmpdir("TMPDIR", fallback.path().c_str());
  WriteFile(dir / "plain", "file, not a directory");
  // A missing directory, a regular file, and a missing path ending in a separator are each
  // unusable.
  const std::string unusable[] = {dir / "missing", dir / "plain", dir / "missing/deeper/"};
  int number = 0;
  for (const std::string& given : unusable) {
    SCOPED_TRACE(given);
    std::string name;
    FileHandle handle = Opened(System().CreateTemp(given.c_str(), "~ZORB", &name));
    ASSERT_TRUE(handle.IsOpen());
    // Every attempt lands in fallback, whose numbers go 1, 2, 3 because each earlier file is still
    // there.
    EXPECT_EQ(fallback / ("~ZORB" + std::to_string(++number)), name);
    EXPECT_EQ(0, Code(handle.Close()));
  }
  // Nothing was created in dir, where only the plain file remains.
  EXPECT_EQ((std::vector<std::string>{"plain"}), ListDir(dir.path()));
}

TEST(PlatformTemp, FailureLeavesLastNameTried) {
  TempDir dir;
  // NAME_MAX + 10 characters exceeds the length of any single name, so every create fails.
  std::string longPrefix(NAME_MAX + 10, 'x');
  ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  std::string name;
  // A prefix too long for any directory: nothing can be created anywhere.
  EXPECT_EQ(-1, Number(System().CreateTemp(dir.path().c_str(), longPrefix.c_str(), &name)));
  // The name left is the last one tried, under /tmp: the given directory and TMPDIR (both dir
  // here) were tried before it.
  EXPECT_EQ("/tmp/" + longPrefix + "1", name);
  // The attempts in dir left nothing behind.
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// Deleting listed files.

TEST(PlatformDelete, ListedDeleteRefusesDirectoriesAndReadOnlyFiles) {
  TempDir dir;
  WriteFile(dir / "regular", "r");
  WriteFile(dir / "readonly", "r");
  // 0444 is expected to be refused as read-only.
  ASSERT_EQ(0, chmod((dir / "readonly").c_str(), 0444));
  WriteFile(dir / "groupwritable", "g");
  // 0464 gives write permission to the group but not to the owner; unlike 0444 this file is
  // expected to be deleted.
  ASSERT_EQ(0, chmod((dir / "groupwritable").c_str(), 0464));
  MakeDirs(dir / "directory");
  WriteFile(dir / "target", "stays");
  ASSERT_EQ(0, symlink((dir / "target").c_str(), (dir / "link").c_str()));
  ASSERT_EQ(0, symlink((dir / "directory").c_str(), (dir / "dirlink").c_str()));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));

  struct Case {
    const char* name;
    int result;
    bool remains;
  };
  // Links are removed as links (their targets are checked below), the FIFO is removed, the
  // directory is refused, and a missing name fails.
  const Case cases[] = {
      {"regular", 0, false},   {"readonly", -1, true}, {"groupwritable", 0, false},
      {"directory", -1, true}, {"missing", -1, false}, {"link", 0, false},
      {"dirlink", 0, false},   {"fifo", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, Code(System().DeleteListed((dir / c.name).c_str())));
    EXPECT_EQ(c.remains, FileExists(dir / c.name));
  }
  // The link's target survives the removal of the link.
  EXPECT_EQ("stays", ReadFile(dir / "target"));
  EXPECT_TRUE(S_ISDIR(ModeOf(dir / "directory")));
}

// The uid of "another user" in tests that need one: nobody.
constexpr uid_t kOtherUser = 65534;

TEST(PlatformDelete, ListedDeleteWalksDirectoriesAndFollowsOnlyTrustedLinks) {
  // Own links (the caller's) are followed like directories; another user's
  // link on the way refuses the name, whatever the chain around it.
  struct Case {
    // Joined to the fixture with an extra "/", so a leading separator in the path gives a doubled
    // one.
    const char* path;  // below the fixture's directory
    int result;
    const char* gone;  // what the call removed, if anything
    const char* kept;  // what it must not have touched, if anything
    bool otherUser;    // needs links that belong to another user (root only)
  };
  // Separators, "." and "deeper/.." resolve; names ending in a separator or in ".." are refused.
  // Own links, chained or absolute, are followed; loops, dangling links and links to files fail.
  // Another user's link is refused on the way but can itself be deleted.
  const Case cases[] = {
      {"sub/f", 0, "sub/f", "sub", false},
      {"/sub///f", 0, "sub/f", "", false},
      {"./sub/./f", 0, "sub/f", "", false},
      {"sub/deeper/../f", 0, "sub/f", "", false},
      {"sub/", -1, "", "sub", false},
      {"sub/..", -1, "", "sub", false},
      {"sub/f/", -1, "", "sub/f", false},
      {"top/f", -1, "", "top", false},
      {"rel/f", 0, "sub/f", "rel", false},
      {"chain/f", 0, "sub/f", "chain", false},
      {"abs/victim", 0, "elsewhere/victim", "abs", false},
      {"sub/out/victim", 0, "elsewhere/victim", "sub/out", false},
      {"rel/../top", 0, "top", "rel", false},
      {"loop/f", -1, "", "loop", false},
      {"dangling/f", -1, "", "dangling", false},
      {"tofile/f", -1, "", "top", false},
      {"theirs/victim", -1, "", "elsewhere/victim", true},
      {"mine-to-theirs/victim", -1, "", "elsewhere/victim", true},
      {"theirs-to-mine/victim", -1, "", "elsewhere/victim", true},
      {"sub/theirs-up/top", -1, "", "top", true},
      {"theirs", 0, "theirs", "elsewhere/victim", true},
  };
  // Only root can use lchown to give a link to another user, so the cases that need such links are
  // skipped otherwise.
  const bool root = geteuid() == 0;
  if (!root) std::printf("cases with another user's links skipped: they need root (lchown)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.otherUser && !root) continue;
    TempDir dir;
    MakeDirs(dir / "sub/deeper");
    WriteFile(dir / "sub/f", "f");
    WriteFile(dir / "top", "t");
    WriteFile(dir / "elsewhere/victim", "v");
    // theirs marks the links handed to kOtherUser after creation; targets are relative unless made
    // absolute below.
    const struct {
      const char* target;
      const char* name;
      bool theirs;
    } links[] = {
        {"sub", "rel", false},
        {"rel", "chain", false},
        {"../elsewhere", "sub/out", false},
        {"loop", "loop", false},
        {"nowhere", "dangling", false},
        {"top", "tofile", false},
        {"elsewhere", "abs", false},  // made absolute below
        {"elsewhere", "theirs", true},
        {"theirs", "mine-to-theirs", false},
        {"abs", "theirs-to-mine", true},
        {"..", "sub/theirs-up", true},
    };
    for (const auto& link : links) {
      // Only "abs" gets an absolute target, its name joined to the fixture's directory.
      const std::string target =
          std::string(link.name) == "abs" ? dir / link.target : std::string(link.target);
      ASSERT_EQ(0, symlink(target.c_str(), (dir / link.name).c_str())) << link.name;
      if (link.theirs && root) {
        // lchown changes the owner of the link itself, not of what it points at.
        ASSERT_EQ(0, lchown((dir / link.name).c_str(), kOtherUser, kOtherUser)) << link.name;
      }
    }
    EXPECT_EQ(c.result, Code(System().DeleteListed((dir.path() + "/" + c.path).c_str())));
    // An empty gone or kept means that case has nothing to check there.
    if (*c.gone) {
      EXPECT_FALSE(FileExists(dir / c.gone));
    }
    if (*c.kept) {
      EXPECT_TRUE(FileExists(dir / c.kept));
    }
  }
}

TEST(PlatformDelete, ListedDeleteRefusesNamesTooLongForTheWalk) {
  TempDir dir;
  WriteFile(dir / "f", "f");
  // A component one byte longer than NAME_MAX, followed by "/../f": refused although the whole
  // path would name f once resolved.
  const std::string longName = dir.path() + "/" + std::string(NAME_MAX + 1, 'x') + "/../f";
  std::string longPath = dir.path();
  while (longPath.size() < PATH_MAX) longPath += "/.";
  longPath += "/f";
  // The empty path is refused as well.
  for (const std::string& path : {std::string(), longName, longPath}) {
    SCOPED_TRACE(path.size());
    EXPECT_EQ(-1, Code(System().DeleteListed(path.c_str())));
  }
  // None of the three refused names removed f.
  EXPECT_TRUE(FileExists(dir / "f"));
}

TEST(PlatformDelete, DeleteRemovesFilesButNotDirectories) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  MakeDirs(dir / "d");
  EXPECT_EQ(0, Code(System().Delete((dir / "f").c_str())));
  EXPECT_FALSE(FileExists(dir / "f"));
  // The file is already gone, so the second Delete fails.
  EXPECT_EQ(-1, Code(System().Delete((dir / "f").c_str())));
  // Delete refuses a directory and leaves it in place.
  EXPECT_EQ(-1, Code(System().Delete((dir / "d").c_str())));
  EXPECT_TRUE(FileExists(dir / "d"));
}

// ---------------------------------------------------------------------------
// Text shown to the user.

TEST(PlatformText, ShowableTextEscapesWhatATerminalWouldTakeAsACommand) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  // Each case gives the raw bytes and the text expected back; escaped bytes are shown as a
  // backslash, "x" and two upper-case hex digits. A backslash is doubled only in text where some
  // escape is shown.
  const Case cases[] = {
      {"plain", "photos/a.jpg", "photos/a.jpg"},
      {"a backslash alone is kept", "a\\nb", "a\\nb"},
      {"UTF-8 and other high bytes are kept",
       "\xC3\xA9\xC2\xA0\xE2\x9B\x84\xF0\x9F\x98\x80\xA0\xFF",
       "\xC3\xA9\xC2\xA0\xE2\x9B\x84\xF0\x9F\x98\x80\xA0\xFF"},
      {"control bytes", "a\tb\n\x1b[2J\x7f", "a\\tb\\n\\x1B[2J\\x7F"},
      {"a raw C1 byte",
       "x\x9b"
       "2J\x80\x9f",
       "x\\x9B2J\\x80\\x9F"},
      {"C1 in UTF-8",
       "x\xC2\x9B"
       "2J\xC2\x80",
       "x\\xC2\\x9B2J\\xC2\\x80"},
      {"a C1 byte after a cut sequence",
       "\xE2\x9B"
       "x",
       "\xE2\\x9Bx"},
      {"a C1 byte of an overlong form", "\xC0\x9B", "\xC0\\x9B"},
      {"a surrogate is no sequence", "\xED\xA0\x80", "\xED\xA0\\x80"},
      {"a backslash is doubled where escapes are shown", "C:\\a\\n\xC2\x85",
       "C:\\\\a\\\\n\\xC2\\x85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ShowableText(c.text.c_str()), c.shown);
  }
}

// ---------------------------------------------------------------------------
// Delete-list reading.

TEST(PlatformList, GivesRawBytesThenEnd) {
  TempDir dir;
  // Ten bytes counted explicitly, so the embedded NUL stays in the string.
  std::string bytes = std::string(
      "a\r\nb\0c\x1a"
      "d\xff\r",
      10);
  // Long enough to need more than one buffer fill.
  std::string big;
  // 200000 bytes with every value from 0 to 250.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i % 251);
  // An empty list, a short one with control and high bytes, and one longer than a buffer fill.
  const std::string contents[] = {"", bytes, big};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    WriteFile(dir / "list", content);
    FileHandle list = Opened(System().OpenList((dir / "list").c_str()));
    ASSERT_TRUE(list.IsOpen());
    std::string read;
    int c;
    // ListGetByte gives each byte as 0 to 255 and -1 at the end, so a 0xFF byte is not mistaken
    // for the end.
    while ((c = System().ListGetByte(list)) != -1) {
      ASSERT_GE(c, 0);
      ASSERT_LE(c, 255);
      read += static_cast<char>(c);
    }
    // After the end, further calls keep giving -1.
    EXPECT_EQ(-1, System().ListGetByte(list));
    (void)list.Close();
    EXPECT_TRUE(read == content);
  }
}

TEST(PlatformList, TellsAFailedReadFromTheEnd) {
  TempDir dir;
  WriteFile(dir / "list", "a");
  FileHandle list = Opened(System().OpenList((dir / "list").c_str()));
  ASSERT_TRUE(list.IsOpen());
  EXPECT_EQ('a', System().ListGetByte(list));
  // The normal end is kListEnd, and it records no system error.
  EXPECT_EQ(kListEnd, System().ListGetByte(list));
  EXPECT_EQ(0, System().ListFailure(list).systemError());
  (void)list.Close();

  // Reading a process's memory from offset 0 fails: nothing is mapped there.
  FileHandle failing = Opened(System().OpenList("/proc/self/mem"));
  // Some systems refuse to open a process's memory; the test is skipped there.
  if (!failing) GTEST_SKIP() << "/proc/self/mem cannot be opened here";
  // The failure is kept: every later call reports kListFailed again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kListFailed, System().ListGetByte(failing)) << "for good";
  EXPECT_EQ(EIO, System().ListFailure(failing).systemError());
  (void)failing.Close();
}

TEST(PlatformList, OpenFailsOnDirectoryAndMissingFile) {
  TempDir dir;
  EXPECT_EQ(-1, Number(System().OpenList(dir.path().c_str())));
  EXPECT_EQ(-1, Number(System().OpenList((dir / "missing").c_str())));
  // A handle that was never opened gives -1.
  EXPECT_EQ(-1, System().ListGetByte(NoList()));
}

// ---------------------------------------------------------------------------
// Directories.

std::map<std::string, DirEntry> ReadAll(FileHandle& handle) {
  std::map<std::string, DirEntry> entries;
  DirEntry entry;
  int rc;
  while ((rc = More(System().DirNext(handle, &entry))) == 1) entries[entry.name] = entry;
  // 0 means the listing ended normally; -1 would mean DirNext failed.
  EXPECT_EQ(0, rc);
  return entries;
}

TEST(PlatformDir, EntriesAreClassifiedWithoutFollowingLinks) {
  TempDir dir;
  WriteFile(dir / "file", "12345");
  WriteFile(dir / "empty", "");
  WriteFile(dir / ".hidden", "hidden");
  MakeDirs(dir / "sub");
  MakeDirs(dir / ".dotdir");
  ASSERT_EQ(0, link((dir / "file").c_str(), (dir / "hardlink").c_str()));
  ASSERT_EQ(0, symlink("file", (dir / "filelink").c_str()));
  ASSERT_EQ(0, symlink("sub", (dir / "dirlink").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (dir / "dangling").c_str()));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));

  FileIdentity identity;
  // A default handle as the parent opens the path as given; the directory's identity is filled in.
  FileHandle handle = Opened(System().OpenDir(FileHandle(), dir.path().c_str(), &identity));
  ASSERT_TRUE(handle.IsOpen());
  struct stat st;
  ASSERT_EQ(0, stat(dir.path().c_str(), &st));
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), identity.inode);
  EXPECT_EQ(static_cast<uint64_t>(st.st_dev), identity.device);

  std::map<std::string, DirEntry> entries = ReadAll(handle);
  (void)handle.Close();

  struct Expected {
    const char* name;
    EntryKind kind;
    uint64_t size;
    uint64_t links;
  };
  // The dot entries are listed too. Directories and kOther entries (links, FIFO) report size 0 and
  // 1 link; file and hardlink share 2 links.
  const Expected expected[] = {
      {".", EntryKind::kDirectory, 0, 1},    {"..", EntryKind::kDirectory, 0, 1},
      {"file", EntryKind::kFile, 5, 2},      {"hardlink", EntryKind::kFile, 5, 2},
      {"empty", EntryKind::kFile, 0, 1},     {".hidden", EntryKind::kFile, 6, 1},
      {"sub", EntryKind::kDirectory, 0, 1},  {".dotdir", EntryKind::kDirectory, 0, 1},
      {"filelink", EntryKind::kOther, 0, 1}, {"dirlink", EntryKind::kOther, 0, 1},
      {"dangling", EntryKind::kOther, 0, 1}, {"fifo", EntryKind::kOther, 0, 1},
  };
  // The exact count means no entry beyond these twelve was listed.
  EXPECT_EQ(sizeof expected / sizeof expected[0], entries.size());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    auto found = entries.find(e.name);
    ASSERT_NE(entries.end(), found);
    EXPECT_EQ(e.kind, found->second.kind);
    EXPECT_EQ(e.size, found->second.size);
    EXPECT_EQ(e.links, found->second.links);
    if (e.kind == EntryKind::kFile) {
      ASSERT_EQ(0, lstat((dir / e.name).c_str(), &st));
      EXPECT_EQ(static_cast<uint64_t>(st.st_ino), found->second.identity.inode);
      EXPECT_EQ(static_cast<uint64_t>(st.st_dev), found->second.identity.device);
    }
  }
  // Both names of the hard-linked file give one identity.
  EXPECT_TRUE(entries["file"].identity == entries["hardlink"].identity);
}

TEST(PlatformDir, OpensBelowParentHandleAndNeverThroughLinks) {
  TempDir dir;
  WriteFile(dir / "a/b/inner", "x");
  ASSERT_EQ(0, symlink("a", (dir / "link").c_str()));

  // A null identity pointer is allowed and simply not filled.
  FileHandle top = Opened(System().OpenDir(FileHandle(), dir.path().c_str(), nullptr));
  ASSERT_TRUE(top.IsOpen());
  FileIdentity aId;
  FileHandle a = Opened(System().OpenDir(top, "a", &aId));
  ASSERT_TRUE(a.IsOpen());
  FileHandle b = Opened(System().OpenDir(a, "b", nullptr));
  ASSERT_TRUE(b.IsOpen());
  std::map<std::string, DirEntry> entries = ReadAll(b);
  // Three entries: ".", ".." and "inner".
  EXPECT_EQ(3u, entries.size());
  EXPECT_EQ(EntryKind::kFile, entries["inner"].kind);

  struct stat st;
  ASSERT_EQ(0, stat((dir / "a").c_str(), &st));
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), aId.inode);

  // A symbolic link, a missing name, a path of two components, and a parent that is no directory
  // are each refused.
  EXPECT_EQ(-1, Number(System().OpenDir(top, "link", nullptr)));
  EXPECT_EQ(-1, Number(System().OpenDir(top, "missing", nullptr)));
  EXPECT_EQ(-1, Number(System().OpenDir(a, "b/inner", nullptr)));
  EXPECT_EQ(-1, Number(System().OpenDir(NoDirectory(), "a", nullptr)));
  (void)b.Close();
  (void)a.Close();
  (void)top.Close();
}

TEST(PlatformDir, EmptyDirectoryGivesDotEntriesOnly) {
  TempDir dir;
  FileHandle handle = Opened(System().OpenDir(FileHandle(), dir.path().c_str(), nullptr));
  ASSERT_TRUE(handle.IsOpen());
  std::map<std::string, DirEntry> entries = ReadAll(handle);
  DirEntry entry;
  EXPECT_EQ(0, More(System().DirNext(handle, &entry)));
  (void)handle.Close();
  // Only the two dot entries, and DirNext keeps reporting the end after the listing.
  EXPECT_EQ(2u, entries.size());
  EXPECT_EQ(1u, entries.count("."));
  EXPECT_EQ(1u, entries.count(".."));
}

TEST(PlatformDir, CurrentDirIsSavedAndRestored) {
  TempDir dir;
  MakeDirs(dir / "x");
  // Saved before any change, so the restore returns to the test runner's directory.
  FileHandle saved = Opened(System().SaveCurrentDir());
  ASSERT_TRUE(saved.IsOpen());
  std::string before;
  ASSERT_TRUE(CurrentDirInto(&before));

  ASSERT_EQ(0, Code(System().ChangeDir((dir / "x").c_str())));
  std::string inside;
  ASSERT_TRUE(CurrentDirInto(&inside));
  EXPECT_EQ(dir / "x", inside);
  EXPECT_EQ(-1, Code(System().ChangeDir("missing")));

  // Restoring through the saved handle works even after the failed change just before.
  EXPECT_EQ(0, Code(System().RestoreCurrentDir(saved)));
  (void)saved.Close();
  std::string after;
  ASSERT_TRUE(CurrentDirInto(&after));
  EXPECT_EQ(before, after);
}

TEST(PlatformDir, CurrentDirLongerThanPathMax) {
  TempDir dir;
  FileHandle saved = Opened(System().SaveCurrentDir());
  ASSERT_TRUE(saved.IsOpen());
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  const std::string component(200, 'd');
  std::string expected = dir.path();
  int depth = 0;
  // Nested 200-character components are made and entered one by one until the path exceeds twice
  // PATH_MAX; each call names only one component, so no call needs the long path.
  while (expected.size() <= 2 * PATH_MAX) {
    ASSERT_EQ(0, mkdir(component.c_str(), 0755));
    ASSERT_EQ(0, chdir(component.c_str()));
    expected += "/" + component;
    ++depth;
  }
  std::string path;
  // CurrentDir must give the whole path even though it is longer than PATH_MAX.
  EXPECT_TRUE(CurrentDirInto(&path));
  EXPECT_EQ(expected, path);

  // Saved handles work where the path is too long to name.
  FileHandle deep = Opened(System().SaveCurrentDir());
  EXPECT_TRUE(deep.IsOpen());
  // Leaving for the saved directory and then returning through deep shows a handle reaching a
  // directory whose path is too long to name.
  ASSERT_EQ(0, Code(System().RestoreCurrentDir(saved)));
  EXPECT_EQ(0, Code(System().RestoreCurrentDir(deep)));
  (void)deep.Close();

  // The tree is too deep for path-based removal: take it down step by step.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(0, chdir(".."));
    ASSERT_EQ(0, rmdir(component.c_str()));
  }
  // Returns the test runner to where it started.
  EXPECT_EQ(0, Code(System().RestoreCurrentDir(saved)));
  (void)saved.Close();
}

TEST(PlatformDir, HasNoDrives) {
  // Drive 0 stands for no drive here, and changing to any drive fails.
  EXPECT_EQ(0, System().CurrentDrive());
  EXPECT_EQ(-1, Code(System().ChangeDrive(3)));
}

// ---------------------------------------------------------------------------
// Standard output and process exit.

TEST(PlatformStdOut, LineFeedsGoOutAsCrLf) {
  ChildOutput child = CaptureStdOut([] {
    StdOutWrite("a\nb", 3);
    StdOutPutChar('\n');
    StdOutPutChar('c');
    StdOutWrite("", 0);
    StdOutWrite("\n\n", 2);
    StdOutWrite("\r\n", 2);
    StdOutFlush();
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  // Each line feed becomes CR LF, an empty write adds nothing, and a carriage return already
  // present is kept, so "\r\n" becomes "\r\r\n".
  EXPECT_EQ("a\r\nb\r\nc\r\n\r\n\r\r\n", child.out);
}

TEST(PlatformStdOut, ProcessExitFlushesAndKeepsLowEightBits) {
  struct Case {
    int code;
    int status;
  };
  // Only the low 8 bits of the code reach the status: -128 gives 128, and 300 gives 300 - 256 =
  // 44.
  const Case cases[] = {{0, 0}, {121, 121}, {-128, 128}, {300, 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ChildOutput child = CaptureStdOut([&] {
      StdOutWrite("bye\n", 4);
      ProcessExit(c.code);
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(c.status, WEXITSTATUS(child.status));
    // ProcessExit flushed the buffered line, written with CR LF.
    EXPECT_EQ("bye\r\n", child.out);
  }
}

TEST(PlatformConsole, WithoutTerminalWritesAreDroppedAndNoKeyWaits) {
  ChildOutput child = CaptureStdOut([] {
    // setsid leaves the child with no controlling terminal; exit codes 10 to 12 name the check
    // that failed.
    if (setsid() < 0) _exit(10);
    ConsoleWrite("lost\n", 5);
    ConsoleFlush();
    if (ConsolePollKey() != -1) _exit(11);
    ConsoleWrite("lost again", 10);
    StdOutWrite("out\n", 4);
    if (StdInGetChar() != -1) _exit(12);
    ProcessExit(0);
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(0, WEXITSTATUS(child.status));
  // Only standard output reached the pipe; both console writes were dropped.
  EXPECT_EQ("out\r\n", child.out);
}

// ---------------------------------------------------------------------------
// Keys and the terminal mode, on a pseudo-terminal that is the controlling
// terminal of a child process.

class PseudoTerminal {
 public:
  PseudoTerminal() {
    // O_NOCTTY keeps this process from taking the terminal as its controlling terminal.
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    // On failure Slave stays -1, so ok() is false and the tests skip.
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return;
    SlaveName = ptsname(Master);
    // Held open so that the terminal outlives the child and can be inspected.
    Slave = open(SlaveName.c_str(), O_RDWR | O_NOCTTY);
    // The mode found at the start, which Restored compares with later.
    if (Slave >= 0) tcgetattr(Slave, &Initial);
  }
  ~PseudoTerminal() {
    if (Slave >= 0) close(Slave);
    if (Master >= 0) close(Master);
  }
  bool ok() const { return Slave >= 0; }

  // Forks a child with this terminal as its controlling terminal and
  // standard streams; body's result is its exit code.
  pid_t Start(const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      // A new session, which has no controlling terminal until the open below.
      setsid();
      int fd = open(SlaveName.c_str(), O_RDWR);  // becomes the controlling terminal
      if (fd < 0) _exit(20);
      // Standard input and output go to the terminal; standard error stays the test runner's.
      dup2(fd, 0);
      dup2(fd, 1);
      // The child keeps only descriptors 0 and 1 on the terminal.
      close(Master);
      close(Slave);
      close(fd);
      _exit(body());
    }
    return pid;
  }

  // Reads terminal output until it contains marker; false if it never does.
  bool WaitFor(const std::string& marker) {
    // Searches all output seen so far, so a marker that arrived with earlier bytes still counts.
    while (Seen.find(marker) == std::string::npos) {
      struct pollfd p = {Master, POLLIN, 0};
      // Gives up after 20 seconds with no output.
      if (poll(&p, 1, 20000) <= 0) return false;
      char buffer[256];
      ssize_t n = read(Master, buffer, sizeof buffer);
      if (n <= 0) return false;
      Seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // All terminal output so far, once the writer is gone.
  std::string Drain() {
    for (;;) {
      struct pollfd p = {Master, POLLIN, 0};
      // 100 milliseconds without output ends the draining.
      if (poll(&p, 1, 100) <= 0) break;
      char buffer[256];
      ssize_t n = read(Master, buffer, sizeof buffer);
      if (n <= 0) break;
      Seen.append(buffer, static_cast<size_t>(n));
    }
    return Seen;
  }

  void Type(const std::string& bytes) {
    // Bytes written to the master arrive at the terminal as typed input.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(Master, bytes.data(), bytes.size()));
  }

  struct termios Mode() const {
    struct termios mode;
    tcgetattr(Slave, &mode);
    return mode;
  }
  // Compares the local, input and output flags and VMIN and VTIME only; other control characters
  // and the speeds are not checked.
  bool Restored() const {
    struct termios now = Mode();
    return now.c_lflag == Initial.c_lflag && now.c_iflag == Initial.c_iflag &&
           now.c_oflag == Initial.c_oflag && now.c_cc[VMIN] == Initial.c_cc[VMIN] &&
           now.c_cc[VTIME] == Initial.c_cc[VTIME];
  }

 private:
  int Master = -1;
  int Slave = -1;
  std::string SlaveName;
  struct termios Initial;
  std::string Seen;
};

// Waits for a child started on terminal: it exits with code 0 and leaves the
// terminal's mode as it found it.
void ExpectCleanExit(pid_t pid, const PseudoTerminal& terminal) {
  // The wait status must show a normal exit with code 0.
  int status = WaitChild(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(terminal.Restored());
}

// Polls until a key comes; -1 when none comes for a long while.
int WaitKey() {
  // 20000 polls one millisecond apart: about 20 seconds before giving up with -1.
  for (int i = 0; i < 20000; ++i) {
    int key = ConsolePollKey();
    if (key != -1) return key;
    usleep(1000);
  }
  return -1;
}

TEST(PlatformConsole, KeysArriveWithoutEchoAndEscapeSequencesAreOneKey) {
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  // Each group is typed once the child has reported the key before it.
  const std::vector<std::pair<std::string, int>> keys = {
      {"a", 'a'},        {"\x1b[A", kOtherKey}, {"\x1bOP", kOtherKey}, {"\x1b[15~", kOtherKey},
      {"\x1b", kKeyEsc}, {"\xe4", 0xe4},        {"\x1bx", kOtherKey},  {"z", 'z'},
  };
  pid_t pid = terminal.Start([&]() -> int {
    InstallSignalCleanup();
    // The first poll puts the terminal in the mode for keys; the parent checks after "ready" that
    // line mode and echo are off.
    ConsolePollKey();
    ConsoleWrite("ready", 5);
    for (size_t i = 0; i < keys.size(); ++i) {
      int key = WaitKey();
      char report[16];
      // The key's code in angle brackets, for example "<-1>" when WaitKey gives up.
      int n = snprintf(report, sizeof report, "<%d>", key);
      ConsoleWrite(report, static_cast<size_t>(n));
      ConsoleFlush();
    }
    ConsoleWrite("end", 3);
    ProcessExit(0);
  });
  // Each group is typed only after the previous report, so no two groups arrive in one read.
  ASSERT_TRUE(terminal.WaitFor("ready"));
  EXPECT_EQ(0u, terminal.Mode().c_lflag & (ICANON | ECHO));
  std::string expected = "ready";
  for (const auto& key : keys) {
    terminal.Type(key.first);
    expected += "<" + std::to_string(key.second) + ">";
    ASSERT_TRUE(terminal.WaitFor(expected)) << terminal.Drain();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(pid, terminal));
  // Only the child's own writes came out: none of the typed bytes were echoed.
  EXPECT_EQ(expected + "end", terminal.Drain());  // nothing echoed
}

TEST(PlatformConsole, QueuedKeysComeOnePerPoll) {
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  pid_t pid = terminal.Start([&]() -> int {
    ConsolePollKey();
    ConsoleWrite("ready", 5);
    ConsoleFlush();
    int first = WaitKey();
    usleep(200000);  // let the rest arrive too
    // The first key came from WaitKey; the next four polls must give the rest in order, then -1
    // once the queue is empty.
    int keys[] = {first, ConsolePollKey(), ConsolePollKey(), ConsolePollKey(), ConsolePollKey()};
    bool ok =
        keys[0] == 'x' && keys[1] == 'y' && keys[2] == '\n' && keys[3] == 'q' && keys[4] == -1;
    ProcessExit(ok ? 0 : 1);
  });
  ASSERT_TRUE(terminal.WaitFor("ready"));
  terminal.Type("xy\rq");  // a carriage return arrives as a line feed
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(pid, terminal));
}

TEST(PlatformConsole, StdInReadsWholeLinesAfterKeyPolls) {
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  pid_t pid = terminal.Start([&]() -> int {
    ConsolePollKey();
    ConsoleWrite("ready", 5);
    // Two characters from standard input after a key poll, expected to be the typed "a" and "b".
    int first = StdInGetChar();
    int second = StdInGetChar();
    ProcessExit(first == 'a' && second == 'b' ? 0 : 1);
  });
  ASSERT_TRUE(terminal.WaitFor("ready"));
  // The line is typed once the terminal is back in line mode.
  bool lineMode = false;
  // Waits about 10 seconds at most for StdInGetChar to put the terminal back in line mode.
  for (int i = 0; i < 10000 && !lineMode; ++i) {
    lineMode = (terminal.Mode().c_lflag & ICANON) != 0;
    if (!lineMode) usleep(1000);
  }
  EXPECT_TRUE(lineMode);
  // The carriage return ends the line, which the terminal echoes in line mode.
  terminal.Type("ab\r");
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(pid, terminal));
  EXPECT_NE(std::string::npos, terminal.Drain().find("ab"));  // echoed as typed
}

TEST(PlatformConsole, OutputIsHeldUntilFlushOrPoll) {
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  // The child reads one byte from this pipe before its poll, so the parent can look at the
  // terminal while "first" is still held.
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  pid_t pid = terminal.Start([&] {
    close(gate[1]);
    ConsoleWrite("first", 5);
    char c;
    if (read(gate[0], &c, 1) != 1) return 2;  // the parent has looked
    ConsolePollKey();                         // flushes
    ConsoleWrite("second", 6);
    // exit rather than _exit, so the exit-time function runs and flushes "second".
    exit(0);  // flushed by the exit-time function
  });
  close(gate[0]);
  // Nothing has come out yet: "first" is still held by the child.
  EXPECT_EQ("", terminal.Drain());
  ASSERT_EQ(1, write(gate[1], "g", 1));
  close(gate[1]);
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(pid, terminal));
  // Both writes arrive, in order, once flushed.
  EXPECT_EQ("firstsecond", terminal.Drain());
}

TEST(PlatformConsole, EndingSignalRestoresTerminalAndDeletesTempFile) {
  struct Case {
    const char* name;
    int signal;
    const char* typed;  // sent through the terminal instead when set
  };
  // SIGTERM and SIGHUP are sent directly; Ctrl-C is typed, so the terminal itself must still raise
  // SIGINT while keys are read.
  const Case cases[] = {
      {"SIGTERM", SIGTERM, nullptr},
      {"SIGHUP", SIGHUP, nullptr},
      {"Ctrl-C", SIGINT, "\x03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PseudoTerminal terminal;
    // GTEST_SKIP inside the loop ends the whole test, not just this case.
    if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    // The fixture is fresh, so the child's temporary file is the first number.
    std::string temp = dir / "~ZORB1";
    pid_t pid = terminal.Start([&] {
      InstallSignalCleanup();
      std::string name;
      FileHandle handle = Opened(System().CreateTemp(dir.path().c_str(), "~ZORB", &name));
      if (!handle) return 3;
      // The file the signal cleanup must delete.
      RegisterTempFile(name.c_str());
      ConsolePollKey();
      ConsoleWrite("ready", 5);
      // Polls until a signal ends the child.
      for (;;) {
        ConsolePollKey();
        usleep(1000);
      }
    });
    ASSERT_TRUE(terminal.WaitFor("ready"));
    EXPECT_TRUE(FileExists(temp));
    // While running, the terminal is still in the mode for keys.
    EXPECT_FALSE(terminal.Restored());
    if (c.typed)
      terminal.Type(c.typed);
    else
      kill(pid, c.signal);
    int status = WaitChild(pid);
    // The child must end by the signal itself, the same one that was sent, not by an exit code.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(c.signal, WTERMSIG(status));
    EXPECT_TRUE(terminal.Restored());
    EXPECT_FALSE(FileExists(temp));
  }
}

TEST(PlatformConsole, StopGivesTerminalBackAndContinueTakesItAgain) {
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  // The child acts as a job-control shell: it runs the poller as a job of
  // its own in the foreground, takes the terminal back when the job stops
  // and continues it in the foreground when the test says so.
  pid_t shell = terminal.Start([&]() -> int {
    close(gate[1]);
    // The shell ignores SIGTTOU so that its own tcsetpgrp calls from the background do not stop
    // it.
    signal(SIGTTOU, SIG_IGN);
    pid_t job = fork();
    if (job == 0) {
      // Both the job and the shell set the group, so it is in place whichever runs first.
      setpgid(0, 0);
      // The job gets the default SIGTTOU back, so a background job that touches the terminal is
      // stopped.
      signal(SIGTTOU, SIG_DFL);
      InstallSignalCleanup();
      // A job in the background takes no keys and leaves the terminal's mode
      // alone: wait until the shell has made this job the foreground.
      while (tcgetpgrp(0) != getpgrp()) usleep(1000);
      ConsolePollKey();
      ConsoleWrite("ready", 5);
      for (;;) {
        if (ConsolePollKey() == 'q') ProcessExit(0);
        usleep(1000);
      }
    }
    setpgid(job, job);
    tcsetpgrp(0, job);
    int status;
    // WUNTRACED makes waitpid report the stop; exit codes 30 to 33 name the step that failed.
    if (waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) return 30;
    // The shell takes the terminal back while the job is stopped, then reports "stopped".
    tcsetpgrp(0, getpgrp());
    ConsoleWrite("stopped", 7);
    ConsoleFlush();
    char c;
    if (read(gate[0], &c, 1) != 1) return 31;
    tcsetpgrp(0, job);
    // SIGCONT goes to the whole process group of the job, after the job is made the foreground
    // again.
    kill(-job, SIGCONT);
    if (waitpid(job, &status, 0) != job) return 32;
    // The job's exit code becomes the shell's, so ExpectCleanExit checks the job.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 33;
  });
  close(gate[0]);
  ASSERT_TRUE(terminal.WaitFor("ready"));
  EXPECT_FALSE(terminal.Restored());
  // Ctrl-Z stops the job; the parent then checks that the mode was put back before the shell
  // reports the stop.
  terminal.Type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(terminal.WaitFor("stopped"));
  EXPECT_TRUE(terminal.Restored());
  ASSERT_EQ(1, write(gate[1], "c", 1));
  close(gate[1]);
  // The mode comes back when the job runs again; only then is the key typed.
  bool raw = false;
  for (int i = 0; i < 10000 && !raw; ++i) {
    raw = (terminal.Mode().c_lflag & (ICANON | ECHO)) == 0;
    if (!raw) usleep(1000);
  }
  EXPECT_TRUE(raw);
  terminal.Type("q");
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(shell, terminal));
  // The q was never echoed: the mode for keys was back before it was typed.
  EXPECT_EQ(std::string::npos, terminal.Drain().find('q'));  // never echoed
}

TEST(PlatformConsole, ForgottenTempFileStaysAfterSignal) {
  TempDir dir;
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  std::string temp = dir / "kept";
  WriteFile(temp, "x");
  pid_t pid = terminal.Start([&]() -> int {
    InstallSignalCleanup();
    RegisterTempFile(temp.c_str());
    // A null name drops the registration, so the signal leaves the file in place.
    RegisterTempFile(nullptr);
    ConsoleWrite("ready", 5);
    ConsoleFlush();
    // Waits for signals only, never polling keys.
    for (;;) pause();
  });
  ASSERT_TRUE(terminal.WaitFor("ready"));
  kill(pid, SIGTERM);
  int status = WaitChild(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(FileExists(temp));
  // The terminal's mode is still as the test found it.
  EXPECT_TRUE(terminal.Restored());
}

}  // namespace
