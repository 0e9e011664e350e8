// Files: text-mode appends, reads, recorded opens, the temporary file.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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
#include "platform/platform_test_support.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testing/other_user.h"
#include "testing/test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Text-mode files.

TEST(PlatformFile, AppendTextWritesCrLfAfterExistingContents) {
  // Each case says whether the file exists before the open, what it holds then, the writes made
  // through one handle in order, and the exact bytes expected after the close.
  struct Case {
    const char* name;
    bool exists;
    std::string before;
    std::vector<std::string> writes;
    std::string after;
  };
  // Ten thousand line feeds, which Crlf turns into the expected twenty thousand bytes, so every
  // line feed must come out as CR LF even in a long single write.
  const std::string manyLines(10000, '\n');
  // Example of the several-writes case: "1" is already there, then "\n2", "" and "\n\n" are
  // written, giving "1\r\n2\r\n\r\n"; the empty write must succeed and add nothing.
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
  // One directory serves all cases, and each case reuses the same file name in it.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "log.txt";
    // Removes the previous case's file so that a case with exists false really opens a missing
    // name; a failure on an already missing name is ignored.
    unlink(path.c_str());
    if (c.exists) WriteFile(path, c.before);
    FileHandle handle = Opened(ThePlatform().OpenAppendText(path.c_str()));
    ASSERT_TRUE(handle.IsOpen());
    // Code gives 0 for a successful Status and -1 for a failed one, as every check in this file
    // reads it.
    for (const std::string& text : c.writes)
      EXPECT_EQ(0, Code(ThePlatform().Write(handle, text.data(), text.size())));
    EXPECT_EQ(0, Code(handle.Close()));
    EXPECT_EQ(c.after, ReadFile(path));
  }
}

// Text appends must land at the file's current end even when another descriptor has appended
// between two writes.
TEST(PlatformFile, AppendTextLandsAtEndAfterOtherWriters) {
  TempDir dir;
  std::string path = dir / "log.txt";
  FileHandle handle = Opened(ThePlatform().OpenAppendText(path.c_str()));
  ASSERT_TRUE(handle.IsOpen());
  EXPECT_EQ(0, Code(ThePlatform().Write(handle, "a\n", 2)));
  // The second descriptor adds "other" with no line feed, so "b\r\n" follows it directly:
  // "a\r\notherb\r\n".
  int other = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  ASSERT_EQ(5, write(other, "other", 5));
  close(other);
  EXPECT_EQ(0, Code(ThePlatform().Write(handle, "b\n", 2)));
  EXPECT_EQ(0, Code(handle.Close()));
  EXPECT_EQ("a\r\notherb\r\n", ReadFile(path));
}

// A missing parent and a directory itself both make the open fail, and the failed open must not
// create the missing directory.
TEST(PlatformFile, AppendTextFailsOnMissingDirectoryAndOnDirectory) {
  TempDir dir;
  EXPECT_EQ(-1, Number(ThePlatform().OpenAppendText((dir / "missing/log.txt").c_str())));
  EXPECT_EQ(-1, Number(ThePlatform().OpenAppendText(dir.path().c_str())));
  EXPECT_FALSE(FileExists(dir / "missing"));
}

TEST(PlatformFile, WriteReportsFailureAndShortWrite) {
  // /dev/full accepts the open but every write fails for want of space; where it is absent the
  // case is skipped with a note rather than failed.
  if (access("/dev/full", W_OK) == 0) {
    FileHandle handle = Opened(ThePlatform().OpenAppendText("/dev/full"));
    ASSERT_TRUE(handle.IsOpen());
    EXPECT_EQ(-1, Code(ThePlatform().Write(handle, "x\n", 2)));
    (void)handle.Close();
  } else {
    printf("skipped /dev/full: not present\n");
  }

  TempDir dir;
  std::string path = dir / "ro.txt";
  WriteFile(path, "data");
  FileHandle readOnly = Opened(ThePlatform().OpenRead(path.c_str()));
  ASSERT_TRUE(readOnly.IsOpen());
  // A handle opened only for reading must make Write fail rather than succeed silently.
  EXPECT_EQ(-1, Code(ThePlatform().Write(readOnly, "x", 1)));
  EXPECT_EQ(0, Code(readOnly.Close()));
  // A default FileHandle is not open, so writing to it fails.
  EXPECT_EQ(-1, Code(ThePlatform().Write(FileHandle(), "x", 1)));

  // A file size limit makes the kernel accept only part of the bytes.
  int status = RunInChild([&] {
    // With SIGXFSZ ignored, a write past the size limit returns a short count or an error instead
    // of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 10 bytes, so at most 10 of the 100 bytes below can reach the file.
    struct rlimit limit = {10, 10};
    // Exit codes: 0 when Write reports the short write as a failure, 1 when it reports success, 2
    // when the limit cannot be set, 3 when no temporary file is made.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    std::string name;
    // Run in a child so the size limit never applies to the test process.
    FileHandle handle = Opened(ThePlatform().CreateTemp(dir.path().c_str(), "~ZORB", &name));
    if (!handle) return 3;
    char bytes[100] = {};
    return Code(ThePlatform().Write(handle, bytes, sizeof bytes)) == -1 ? 0 : 1;
  });
  // WIFEXITED rules out a child killed by a signal before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A dangling link counts as taken, so the name itself is looked at and not its target; a name
// under a regular file counts as free; a name longer than NAME_MAX gives an error.
TEST(PlatformFile, PathTakenTellsANameInUseAndFailsWhereItCannotTell) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(0, symlink("missing", (dir / "dangling").c_str()));
  struct Case {
    std::string path;
    int taken;  // 1: taken, 0: free, -1: cannot be told
  };
  const Case cases[] = {
      {dir / "file", 1},
      {dir / "dangling", 1},
      {dir.path(), 1},
      {dir / "missing", 0},
      {dir / "missing/name", 0},
      {dir / "file/name", 0},
      {dir / std::string(NAME_MAX + 1, 'n'), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<bool> taken = ThePlatform().PathTaken(c.path.c_str());
    // Folds the Result into the case's three values: 1 or 0 when ok, -1 when it failed.
    EXPECT_EQ(c.taken, taken.ok() ? (*taken ? 1 : 0) : -1);
  }
}

// After a successful Close the handle is marked closed, so a second Close fails, as does closing a
// default handle.
TEST(PlatformFile, CloseReleasesHandleAndReportsBadHandle) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, "x");
  FileHandle handle = Opened(ThePlatform().OpenRead(path.c_str()));
  ASSERT_TRUE(handle.IsOpen());
  EXPECT_EQ(0, Code(handle.Close()));
  EXPECT_EQ(-1, Code(handle.Close()));
  EXPECT_EQ(-1, Code(FileHandle().Close()));
}

// ---------------------------------------------------------------------------
// Reading.

TEST(PlatformFile, ReadGivesBytesAndReadAtKeepsPosition) {
  TempDir dir;
  std::string path = dir / "data.bin";
  std::string bytes;
  // The bytes are i*7 modulo 256, a pattern with period 256, so a read from a wrong offset that is
  // not a multiple of 256 shows in the comparison; byte 50000, for instance, is 48.
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(path, bytes);
  FileHandle handle = Opened(ThePlatform().OpenRead(path.c_str()));
  ASSERT_TRUE(handle.IsOpen());

  char head[10];
  // Read starts at position 0 and moves the position to 10.
  ASSERT_EQ(10, Count(ThePlatform().Read(handle, head, sizeof head)));
  EXPECT_EQ(bytes.substr(0, 10), std::string(head, 10));

  std::string middle(5000, '\0');
  // ReadAt reads at an explicit offset; the later Read shows it leaves the position where Read put
  // it.
  ASSERT_EQ(5000, Count(ThePlatform().ReadAt(handle, &middle[0], middle.size(), 50000)));
  EXPECT_EQ(bytes.substr(50000, 5000), middle);
  char tail[100];
  // Only 40 bytes remain before the end, so the count comes back short rather than failing.
  EXPECT_EQ(40, Count(ThePlatform().ReadAt(handle, tail, sizeof tail, bytes.size() - 40)));
  // An offset past the end reads nothing and is not an error.
  EXPECT_EQ(0, Count(ThePlatform().ReadAt(handle, tail, sizeof tail, bytes.size() + 10)));

  // The position is still after the first read; the rest comes whole, then 0.
  std::string rest(bytes.size(), '\0');
  // Asks for 100000 bytes and gets the 99990 after position 10, so neither ReadAt moved the
  // position.
  EXPECT_EQ(static_cast<long long>(bytes.size() - 10),
            Count(ThePlatform().Read(handle, &rest[0], rest.size())));
  rest.resize(bytes.size() - 10);
  EXPECT_EQ(bytes.substr(10), rest);
  // At the end Read returns 0.
  EXPECT_EQ(0, Count(ThePlatform().Read(handle, head, sizeof head)));
  EXPECT_EQ(0, Code(handle.Close()));
}

// Opening a FIFO for reading would block until a writer appears; OpenRead must refuse it, a
// directory and a missing name, all without waiting.
TEST(PlatformFile, OpenReadRefusesFifoDirectoryAndMissingWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  // A blocking open or read would hang here; the alarm ends the test instead.
  alarm(30);
  EXPECT_EQ(-1, Number(ThePlatform().OpenRead(fifo.c_str())));
  EXPECT_EQ(-1, Number(ThePlatform().OpenRead(dir.path().c_str())));
  EXPECT_EQ(-1, Number(ThePlatform().OpenRead((dir / "missing").c_str())));
  // Cancels the alarm so it cannot fire during a later test.
  alarm(0);
}

// The times of path as the walk records them.
FileTimes TimesOfPath(const std::string& path) {
  // lstat, so a symbolic link's own times are taken and not its target's.
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st));
  FileTimes times;
  times.modifiedSeconds = st.st_mtim.tv_sec;
  // tv_nsec lies in 0 to 999999999, which fits in 32 bits.
  times.modifiedNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  times.changedSeconds = st.st_ctim.tv_sec;
  times.changedNanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return times;
}

// The device and inode of path, as the walk records them.
FileIdentity IdentityOfPath(const std::string& path) {
  struct stat st;
  // lstat again: the identity of the name itself, never of a link's target.
  EXPECT_EQ(0, lstat(path.c_str(), &st));
  FileIdentity identity;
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
  // change runs after the file is recorded; with timesKnown false a default FileTimes is passed,
  // and then only identity and size are checked.
  const struct Case {
    const char* what;
    std::function<void()> change;
    bool timesKnown;
    OpenCheck check;
  } cases[] = {
      {"nothing changed", [] {}, true, OpenCheck::kOpened},
      {"rewritten in place, its size kept",
       [&] {
         // Writes "new" over the first three bytes, so the file becomes "newes" with its size kept
         // at 5; only the modification time shows the change.
         const int fd = open(path.c_str(), O_WRONLY);
         ASSERT_EQ(3, pwrite(fd, "new", 3, 0));
         close(fd);
       },
       true, OpenCheck::kChanged},
      {"touched only, one nanosecond later",
       [&] {
         // Five nanoseconds becomes six: times must be compared to the nanosecond to see this.
         const struct timespec later[2] = {{1000000000, 6}, {1000000000, 6}};
         ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), later, 0));
       },
       true, OpenCheck::kChanged},
      {"rewritten, times not known", [&] { WriteFile(path, "other"); }, false, OpenCheck::kOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, "bytes");
    // Each case restarts from "bytes" with its times put back to 1000000000 s and 5 ns.
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), longAgo, 0));
    const FileTimes recorded = c.timesKnown ? TimesOfPath(path) : FileTimes();
    // The identity is taken before change, as a walk would have recorded it.
    const FileIdentity identity = IdentityOfPath(path);

    // Before the open: the open refuses the changed file.
    c.change();
    // Preset to kCannotOpen, so the call must set the value to match any other expected outcome.
    OpenCheck check = OpenCheck::kCannotOpen;
    FileHandle handle =
        OpenedRecorded(ThePlatform().OpenRecorded(path.c_str(), identity, 5, recorded), &check);
    EXPECT_EQ(c.check, check);
    EXPECT_EQ(c.check == OpenCheck::kOpened, handle.IsOpen());
    if (handle.IsOpen()) (void)handle.Close();

    // While it is open: the check on the handle tells.
    WriteFile(path, "bytes");
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), longAgo, 0));
    const FileTimes again = c.timesKnown ? TimesOfPath(path) : FileTimes();
    handle = OpenedRecorded(ThePlatform().OpenRecorded(path.c_str(), identity, 5, again), &check);
    ASSERT_TRUE(handle.IsOpen());
    // Just after the open nothing has changed, so Unchanged must hold in every case.
    EXPECT_TRUE(ThePlatform().Unchanged(handle, 5, again));
    c.change();
    EXPECT_EQ(c.check == OpenCheck::kOpened, ThePlatform().Unchanged(handle, 5, again));
    (void)handle.Close();
  }
}

// The last look before a copy is listed: still the file recorded, and
// nobody holding it open for writing or mapped shared and writable (on
// Linux, told by a read lease), whoever holds it.
TEST(PlatformFile, ASettledCopyIsTheRecordedFileThatNobodyMayBeWriting) {
  TempDir dir;
  const std::string path = dir / "f";
  const std::string bytes(8192, 'b');
  const struct timespec longAgo[2] = {{1000000000, 5}, {1000000000, 5}};
  // Shared with the lambdas below, which set them; the loop releases both after each case.
  int fd = -1;
  void* map = nullptr;
  const struct Case {
    const char* what;
    std::function<void()> hold;  // done after the file is recorded
    StatusKind kind;
    // Writing through the map can move the times before the file is recorded, so the hold then
    // comes first.
    bool holdFirst;  // hold before the file is recorded: its times may move
  } cases[] = {
      {"nothing done", [] {}, StatusKind::kOk, false},
      {"opened for reading", [&] { fd = open(path.c_str(), O_RDONLY); }, StatusKind::kOk, false},
      {"held open for writing, nothing written yet", [&] { fd = open(path.c_str(), O_WRONLY); },
       StatusKind::kInUse, false},
      {"mapped shared and writable and written through the map, which stays; its descriptor closed",
       [&] {
         const int rw = open(path.c_str(), O_RDWR);
         map = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
         // The descriptor is closed while the shared writable mapping stays; only the mapping can
         // still write the file.
         close(rw);
         ASSERT_NE(map, MAP_FAILED);
         static_cast<char*>(map)[0] = 'x';
       },
       StatusKind::kInUse, true},
      {"mapped privately",
       [&] {
         const int ro = open(path.c_str(), O_RDONLY);
         // A private mapping is copy on write, so writing 'x' into it never reaches the file and
         // the check stays kOk.
         map = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, ro, 0);
         close(ro);
         ASSERT_NE(map, MAP_FAILED);
         static_cast<char*>(map)[0] = 'x';
       },
       StatusKind::kOk, false},
      {"written in place and closed",
       [&] {
         const int w = open(path.c_str(), O_WRONLY);
         // One byte rewritten with the size kept at 8192: only the times can show it.
         ASSERT_EQ(1, pwrite(w, "x", 1, 0));
         close(w);
       },
       StatusKind::kChanged, false},
      {"saved over: a new file at its name",
       [&] {
         WriteFile(path + ".new", bytes);
         // The rename puts a new inode at the name, so the recorded identity no longer matches.
         ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
       },
       StatusKind::kChanged, false},
      {"deleted", [&] { unlink(path.c_str()); }, StatusKind::kNotFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, bytes);
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), longAgo, 0));
    // Holds made first are already in the recorded identity and times; the others come after.
    if (c.holdFirst) c.hold();
    const FileIdentity identity = IdentityOfPath(path);
    const FileTimes times = TimesOfPath(path);
    if (!c.holdFirst) c.hold();
    RecordedFile file;
    file.path = path;
    file.identity = identity;
    file.size = bytes.size();
    file.times = times;
    EXPECT_EQ(c.kind, ThePlatform().CheckSettled(file).kind());
    // Releases whatever the hold took, so the next case starts with nothing open or mapped.
    if (map != nullptr) munmap(map, bytes.size());
    if (fd >= 0) close(fd);
    map = nullptr;
    fd = -1;
  }
}

// The last look at a copy beside the copy kept for it: both held, and
// where the times cannot show a write made in their tick (no part finer
// than a millisecond), the bytes of both read again; where they can, the
// times alone tell, at no cost of reading.
TEST(PlatformFile, ACopyIsSettledBesideItsKeptCopyAndAlikeInBytesWhereTimesAreCoarse) {
  TempDir dir;
  const std::string kept = dir / "kept", copy = dir / "copy";
  const std::string bytes(8192, 'b');
  // Differs from bytes only in its first byte, with the same 8192-byte size, so only a read of the
  // bytes can tell them apart.
  const std::string other = "x" + bytes.substr(1);
  int fd = -1;
  const struct Case {
    const char* what;
    long nanoseconds;           // of both modification times
    std::string copyBytes;      // as recorded
    std::function<void()> act;  // after both are recorded
    StatusKind kind;
    const char* message;  // of kFailed: its beginning
  } cases[] = {
      {"alike, whole seconds", 0, bytes, [] {}, StatusKind::kOk, ""},
      {"different bytes, whole seconds", 0, other, [] {}, StatusKind::kFailed,
       "its bytes and those of the copy it keeps differ now"},
      {"different bytes, times finer than a millisecond: the times tell", 5, other, [] {},
       StatusKind::kOk, ""},
      {"the copy held open for writing", 0, bytes, [&] { fd = open(copy.c_str(), O_WRONLY); },
       StatusKind::kInUse, ""},
      {"the kept copy held open for writing", 0, bytes, [&] { fd = open(kept.c_str(), O_WRONLY); },
       StatusKind::kFailed, "the copy it keeps is open for writing"},
      {"the kept copy saved over", 0, bytes,
       [&] {
         WriteFile(kept + ".new", bytes);
         ASSERT_EQ(0, rename((kept + ".new").c_str(), kept.c_str()));
       },
       StatusKind::kFailed, "the copy it keeps changed since the comparison"},
      {"the copy deleted", 0, bytes, [&] { unlink(copy.c_str()); }, StatusKind::kChanged, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With 0 ns both times are whole seconds, so CheckSettledBeside must read the bytes; with 5 ns
    // the times show a finer clock and decide alone, which is why the differing bytes then pass as
    // kOk.
    const struct timespec times[2] = {{1000000000, c.nanoseconds}, {1000000000, c.nanoseconds}};
    WriteFile(kept, bytes);
    WriteFile(copy, c.copyBytes);
    // recorded[0] is the kept copy, recorded[1] the copy, both recorded with the same times and
    // size 8192.
    RecordedFile recorded[2];
    for (int k = 0; k < 2; ++k) {
      const std::string& path = k == 0 ? kept : copy;
      ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
      recorded[k].path = path;
      recorded[k].identity = IdentityOfPath(path);
      recorded[k].size = bytes.size();
      recorded[k].times = TimesOfPath(path);
    }
    c.act();
    // The copy comes first and its kept copy second.
    const Status settled = ThePlatform().CheckSettledBeside(recorded[1], recorded[0]);
    EXPECT_EQ(c.kind, settled.kind()) << settled.message();
    // rfind with position 0 is true only when the message begins with the expected text; an empty
    // expected text matches any message.
    EXPECT_EQ(settled.message().rfind(c.message, 0), 0u) << settled.message();
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

TEST(PlatformFile, WithoutALeaseTheSettledCheckIsTheRecordedFileAlone) {
  // Another user's file: no lease without CAP_LEASE, so a writer who has
  // not written yet is not seen; a change still is.
  const OtherUser nobody = OtherUser::Nobody();
  // Needs a second user to switch to; without one the test is skipped, not failed.
  if (!nobody.ready()) GTEST_SKIP() << nobody.why();
  TempDir dir;
  // 0755 and the 0644 below let the other user reach and read the file.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string path = dir / "f";
  WriteFile(path, "bytes");
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
  // A writer held by the test process while the check runs as another user, who cannot take a
  // lease on it.
  const int writer = open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  RecordedFile file;
  file.path = path;
  file.identity = IdentityOfPath(path);
  file.size = 5;
  file.times = TimesOfPath(path);
  // The switch of user happens in a child so the test process keeps its own; exit 2 means the
  // switch failed, 1 that the check did not pass.
  const int status = RunInChild([&] {
    if (!BecomeOtherUser()) return 2;
    return ThePlatform().CheckSettled(file).ok() ? 0 : 1;
  });
  // The writer stays open until the child has finished its check.
  close(writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PlatformFile, RecordedOpenInAHeldDirectoryChecksWhatTheWholePathWould) {
  TempDir dir;
  MakeDirs(dir / "d");
  const std::string path = dir / "d/f";
  // Index of the last name "f", the path's final character.
  const size_t nameAt = path.size() - 1;
  const struct timespec longAgo[2] = {{1000000000, 5}, {1000000000, 5}};
  const struct Case {
    const char* what;
    std::function<void()> change;  // after the directory is held
    OpenCheck check;
    bool timesKnown = true;
  } cases[] = {
      {"nothing changed", [] {}, OpenCheck::kOpened},
      // The file itself behind the link, under another name: only the link
      // at the name tells (its new status time would tell too, so the times
      // are not known here).
      {"its name now a symbolic link to the file itself",
       [&] {
         // A hard link keeps the recorded inode under "copy", and the name f becomes a link to it,
         // so only refusing a link at the name can report kChanged.
         ASSERT_EQ(0, link(path.c_str(), (dir / "d/copy").c_str()));
         ASSERT_EQ(0, unlink(path.c_str()));
         ASSERT_EQ(0, symlink("copy", path.c_str()));
       },
       OpenCheck::kChanged, false},
      {"replaced by another file of its bytes",
       [&] {
         WriteFile(dir / "d/new", "bytes");
         // The replacement has the same bytes and old times, so only its new inode shows the
         // change.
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
    // Clears the previous case's leftovers, the link at f and the name copy among them.
    unlink(path.c_str());
    unlink((dir / "d/copy").c_str());
    WriteFile(path, "bytes");
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), longAgo, 0));
    const FileTimes recorded = c.timesKnown ? TimesOfPath(path) : FileTimes();
    const FileIdentity identity = IdentityOfPath(path);

    // The directory is held before the change, so the held case looks the name up in a directory
    // that is already open.
    FileHandle held = Opened(ThePlatform().OpenHeldDir((dir / "d").c_str()));
    ASSERT_TRUE(held.IsOpen());
    c.change();
    const FileHandle whole;
    // Each case is checked twice: by the name in the held directory and, with the unopened handle,
    // by the whole path.
    for (const FileHandle* at : std::initializer_list<const FileHandle*>{&held, &whole}) {
      SCOPED_TRACE(!*at ? "by the whole path" : "by its name in the held directory");
      OpenCheck check = OpenCheck::kCannotOpen;
      FileHandle handle = OpenedRecorded(
          ThePlatform().OpenRecordedAt(*at, path.c_str(), nameAt, identity, 5, recorded), &check);
      EXPECT_EQ(c.check, check);
      EXPECT_EQ(c.check == OpenCheck::kOpened, handle.IsOpen());
      if (handle.IsOpen()) (void)handle.Close();
    }
    (void)held.Close();
  }
  // A directory reached through a symbolic link on the way is not held.
  ASSERT_EQ(0, symlink("d", (dir / "link").c_str()));
  // A link on the way to the directory is refused, even when "." follows it.
  EXPECT_EQ(-1, Number(ThePlatform().OpenHeldDir((dir / "link").c_str())));
  EXPECT_EQ(-1, Number(ThePlatform().OpenHeldDir((dir / "link/.").c_str())));
}

// ---------------------------------------------------------------------------
// Temporary file.

TEST(PlatformTemp, NameIsDirPrefixAndFirstFreeNumber) {
  TempDir dir;
  std::string name;
  FileHandle first = Opened(ThePlatform().CreateTemp(dir.path().c_str(), "~ZORB", &name));
  ASSERT_TRUE(first.IsOpen());
  // The first free number is 1, joined to the directory with one separator.
  EXPECT_EQ(dir / "~ZORB1", name);
  // A regular file readable and writable only by its owner.
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), ModeOf(name));

  // Binary: a line feed stays one byte.
  EXPECT_EQ(0, Code(ThePlatform().Write(first, "a\nb", 3)));
  EXPECT_EQ(0, Code(first.Close()));
  EXPECT_EQ("a\nb", ReadFile(name));

  // A directory ending in a separator gets none added.
  FileHandle second = Opened(ThePlatform().CreateTemp((dir.path() + "/").c_str(), "~ZORB", &name));
  ASSERT_TRUE(second.IsOpen());
  EXPECT_EQ(dir / "~ZORB2", name);
  EXPECT_EQ(0, Code(second.Close()));
  EXPECT_EQ("a\nb", ReadFile(dir / "~ZORB1"));

  // Taken names, whatever they are, are passed over; no leading zeros.
  for (int i = 3; i <= 10; ++i) WriteFile(dir / ("~ZORB" + std::to_string(i)), "taken");
  // Files 3 to 10 and a directory 11 are all taken, so the next name is ~ZORB12, with no leading
  // zeros at 10 or above.
  ASSERT_EQ(0, mkdir((dir / "~ZORB11").c_str(), 0755));
  FileHandle later = Opened(ThePlatform().CreateTemp(dir.path().c_str(), "~ZORB", &name));
  ASSERT_TRUE(later.IsOpen());
  EXPECT_EQ(dir / "~ZORB12", name);
  EXPECT_EQ(0, Code(later.Close()));
  EXPECT_EQ("taken", ReadFile(dir / "~ZORB3"));
}

TEST(PlatformTemp, PlantedSymlinkIsNeverFollowed) {
  TempDir dir;
  std::string target = dir / "target";
  WriteFile(target, "precious");
  // Both links count as taken names and are never followed: the target keeps "precious" and
  // nowhere is never created.
  ASSERT_EQ(0, symlink(target.c_str(), (dir / "~ZORB1").c_str()));
  ASSERT_EQ(0, symlink((dir / "nowhere").c_str(), (dir / "~ZORB2").c_str()));

  std::string name;
  FileHandle handle = Opened(ThePlatform().CreateTemp(dir.path().c_str(), "~ZORB", &name));
  ASSERT_TRUE(handle.IsOpen());
  EXPECT_EQ(dir / "~ZORB3", name);
  EXPECT_EQ(0, Code(ThePlatform().Write(handle, "junk", 4)));
  EXPECT_EQ(0, Code(handle.Close()));
  EXPECT_EQ("precious", ReadFile(target));
  EXPECT_FALSE(FileExists(dir / "nowhere"));
  EXPECT_TRUE(S_ISLNK(ModeOf(dir / "~ZORB1")));
}

TEST(PlatformTemp, UnusableDirectoryFallsBackToTmpdir) {
  TempDir dir;
  TempDir fallback;
  ScopedEnv tmpdir("TMPDIR", fallback.path().c_str());
  WriteFile(dir / "plain", "file, not a directory");
  // A missing directory, a regular file, and a path under a missing directory all send the file to
  // TMPDIR, numbered 1, 2, 3 there.
  const std::string unusable[] = {dir / "missing", dir / "plain", dir / "missing/deeper/"};
  int number = 0;
  for (const std::string& given : unusable) {
    SCOPED_TRACE(given);
    std::string name;
    FileHandle handle = Opened(ThePlatform().CreateTemp(given.c_str(), "~ZORB", &name));
    ASSERT_TRUE(handle.IsOpen());
    EXPECT_EQ(fallback / ("~ZORB" + std::to_string(++number)), name);
    EXPECT_EQ(0, Code(handle.Close()));
  }
  // Nothing, not even a directory, is created in the given place; only plain remains.
  EXPECT_EQ((std::vector<std::string>{"plain"}), ListDir(dir.path()));
}

TEST(PlatformTemp, FailureLeavesLastNameTried) {
  TempDir dir;
  // Longer than any name may be, so every creation fails.
  std::string longPrefix(NAME_MAX + 10, 'x');
  ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  std::string name;
  // A prefix too long for any directory: nothing can be created anywhere.
  EXPECT_EQ(-1, Number(ThePlatform().CreateTemp(dir.path().c_str(), longPrefix.c_str(), &name)));
  // The name left is the last tried, under /tmp, after both the given directory and TMPDIR failed.
  EXPECT_EQ("/tmp/" + longPrefix + "1", name);
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

}  // namespace
