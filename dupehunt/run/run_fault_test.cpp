// The finder under faults, seen from outside: calls of the platform layer
// made to fail (the test-only build dupehunt_faulty, plan in DUPEHUNT_FAULTS)
// and real faults (a full file system, files changed between the scan and
// the comparison, a directory loop). Every run must end with its message and
// exit code, leave no temporary file, and change nothing in the tree it reads.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

// What a file looks like from outside: kind, size, modification time and a
// hash of its bytes. A tree's snapshot maps every path below it to that.
struct FileState {
  unsigned mode = 0;
  long long size = 0;
  long long mtimeNs = 0;
  unsigned long long hash = 0;
  bool operator==(const FileState& o) const {
    return mode == o.mode && size == o.size && mtimeNs == o.mtimeNs && hash == o.hash;
  }
};
using Snapshot = std::map<std::string, FileState>;

unsigned long long HashOf(const std::string& bytes) {
  unsigned long long h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

void SnapshotInto(const std::string& dir, const std::string& relative, Snapshot* snap) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    FileState state;
    state.mode = st.st_mode;
    state.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    state.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 24)) state.hash = HashOf(ReadFile(path));
    (*snap)[relative + name] = state;
    if (S_ISDIR(st.st_mode)) SnapshotInto(path, relative + name + "/", snap);
  }
}

Snapshot Snap(const std::string& dir) {
  Snapshot snap;
  SnapshotInto(dir, "", &snap);
  return snap;
}

const std::string kSame(5000, 's');

// A work directory with a tree t/ to scan, a log beside it, and a temporary
// directory of its own.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Work / "t/a.bin", kSame);
    WriteFile(Work / "t/b.bin", kSame);
    WriteFile(Work / "t/c.bin", kSame);
    WriteFile(Work / "t/sub/d.bin", kSame);
    WriteFile(Work / "t/other.txt", "different");
  }

  RunResult Run(const std::string& program, const std::string& faults,
                std::vector<std::string> args = {"t", "/L=log.txt"}) {
    RunOptions options = ProgramIn(Work.path(), Temp.path(), program, args);
    AddFaults(&options, faults);
    return RunProgram(options);
  }

  // The run left the tree as it was, no temporary file, and nothing in the
  // work directory but the tree and the log.
  void ExpectNothingElseTouched(const Snapshot& before) {
    EXPECT_TRUE(Snap(Work / "t") == before) << "the tree was changed";
    EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>()) << "temporary file left behind";
    for (const std::string& name : ListDir(Work.path())) {
      EXPECT_TRUE(name == "t" || name == "log.txt") << name << " was created";
    }
  }

  std::string T(const std::string& name) const { return Work.path() + "/t/" + name; }

  // How many of the tree's four copies the log names.
  int CopiesIn(const std::string& log) const {
    int copies = 0;
    for (const char* name : {"a.bin", "b.bin", "c.bin", "sub/d.bin"}) {
      if (Contains(log, T(name) + "\r\n")) ++copies;
    }
    return copies;
  }

  TempDir Work;
  TempDir Temp;
};

TEST_F(FaultTest, InjectedFaultsEndWithTheirMessageAndChangeNothingOutsideTheTemporaryFile) {
  const std::string tempMessage = "Fatal error: unable to write or read back the temp file " +
                                  Temp.path() + "/~ZORB1 (disk full?)\r\n";
  const std::string logWarning =
      "Warning: the log file log.txt is incomplete: writing to it failed.\r\n";
  const struct Case {
    const char* faults;
    int exitCode;
    std::string consoleHas;  // in the console, spinner removed
    std::string consoleLacks;
    std::string out;   // standard output
    int groupMembers;  // path lines in the log file; -1: no log check
  } cases[] = {
      // The log file: every write, a short write after two, the close.
      {"write:match=log.txt", 3, "Done.\r\n" + logWarning, "", "", -1},
      {"write:match=log.txt:after=2:short", 3, "Done.\r\n" + logWarning, "", "", -1},
      {"close:match=log.txt", 3, "Done.\r\n" + logWarning, "", "", 4},
      {"open-append:match=log.txt", 2,
       "Error opening file: log.txt\r\nReason: Permission denied.\r\n", "Hit <ESC>", "", -1},
      // The temporary file: a record write, a record read back.
      {"write:match=~ZORB", 4, tempMessage, "Total: ", "", -1},
      {"write:match=~ZORB:short", 4, tempMessage, "Total: ", "", -1},
      {"read:match=~ZORB", 4, tempMessage, "Summary", "", -1},
      {"create-temp", 4, "Unable to open temp file: (none)!\r\n", "Scanning path", "", -1},
      // The files compared: a short read, a failed read, a failed open.
      {"read:match=c.bin:short", 0, "Warning: error reading " + T("c.bin") + "\r\n", "", "", 3},
      {"read:match=c.bin", 0, "Warning: error reading " + T("c.bin") + "\r\n", "", "", 3},
      {"open-read:match=b.bin", 0, "Warning: unable to open " + T("b.bin") + "\r\n", "", "", 3},
      // Directories that cannot be opened, or whose entries cannot be read,
      // are reported and passed by.
      {"dir-open:match=sub", 0,
       "Warning: unable to open the directory " + T("sub") + "\r\nTotal: 4 file(s)\r\n", "", "", 3},
      {"dir-next:match=sub", 0,
       "Warning: unable to read the whole directory " + T("sub") + "\r\nTotal: 4 file(s)\r\n", "",
       "", 3},
      // The run blocks.
      {"alloc:min=4000000", 110, "", "Hit <ESC>",
       "[EXECUTION ERROR]\r\nNot enough memory! I need about 256 kb.\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    remove((Work / "log.txt").c_str());
    const Snapshot before = Snap(Work / "t");
    RunResult r = Run(DUPEHUNT_FAULTY_PATH, c.faults);
    const std::string console = StripSpinner(r.console);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << console;
    EXPECT_TRUE(Contains(console, c.consoleHas)) << console;
    if (!c.consoleLacks.empty()) {
      EXPECT_FALSE(Contains(console, c.consoleLacks)) << console;
    }
    EXPECT_EQ(r.out, c.out);
    if (c.exitCode == 3 || (c.exitCode == 4 && c.out.empty() && c.consoleHas == tempMessage)) {
      EXPECT_TRUE(EndsWith(console, c.exitCode == 3 ? logWarning : tempMessage)) << console;
    }
    if (c.groupMembers >= 0) {
      const std::string log = ReadFile(Work / "log.txt");
      EXPECT_EQ(CopiesIn(log), c.groupMembers) << log;
    }
    ExpectNothingElseTouched(before);
  }
}

TEST_F(FaultTest, AWayBackLostAfterAStartPathStopsBeforeTheNextOneIsTakenFromInsideIt) {
  // Every return to the starting directory fails. "sub" lies only inside
  // t/: were it taken from there, t/sub would be walked a second time as if
  // it had been asked for. One start path needs no way back.
  const std::string faults = "dir-restore:times=1000";
  const Snapshot before = Snap(Work / "t");
  RunResult r = Run(DUPEHUNT_FAULTY_PATH, faults, {"t", "sub", "/L=log.txt"});
  std::string console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, 5) << console;
  EXPECT_TRUE(Contains(console,
                       "Scanning path: t\r\nUnable to return to the directory the scan "
                       "started in.\r\n"))
      << console;
  EXPECT_FALSE(Contains(console, "Scanning path: sub")) << console;
  EXPECT_EQ(ReadFile(Work / "log.txt"), "");
  ExpectNothingElseTouched(before);

  remove((Work / "log.txt").c_str());
  r = Run(DUPEHUNT_FAULTY_PATH, faults, {"t", "/L=log.txt"});
  console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, 0) << console;
  EXPECT_TRUE(Contains(console, "Done.\r\n")) << console;
  EXPECT_EQ(CopiesIn(ReadFile(Work / "log.txt")), 4);
  ExpectNothingElseTouched(before);
}

TEST_F(FaultTest, FailedLogWritesLeaveTheWholeLinesOfAPrefixOfTheFullLog) {
  RunResult clean = Run(DUPEHUNT_PATH, "");
  ASSERT_EQ(clean.exitCode, 0);
  const std::string full = ReadFile(Work / "log.txt");
  for (const char* faults : {"write:match=log.txt:after=1", "write:match=log.txt:after=3:short",
                             "write:match=log.txt:after=9:short"}) {
    SCOPED_TRACE(faults);
    remove((Work / "log.txt").c_str());
    RunResult r = Run(DUPEHUNT_FAULTY_PATH, faults);
    EXPECT_EQ(r.exitCode, 3);
    const std::string log = ReadFile(Work / "log.txt");
    EXPECT_LT(log.size(), full.size());
    EXPECT_TRUE(log.empty() || EndsWith(log, "\r\n")) << "a half line is left:\n" << log;
    EXPECT_EQ(full.compare(0, log.size(), log), 0) << "the log holds bytes the run never meant";
  }
}

TEST_F(FaultTest, AFailedLogWriteCutsBackOnlyItsOwnBytesAndNeverWhatAnotherWriterAppended) {
  RunResult clean = Run(DUPEHUNT_PATH, "");
  ASSERT_EQ(clean.exitCode, 0);
  const std::string full = ReadFile(Work / "log.txt");
  std::string theirs;
  for (int i = 0; i < 200; ++i) theirs += "another writer's line\r\n";
  const std::string held = Work.path() + "-held", go = Work.path() + "-go";
  const std::string hold = ":times=1:await=" + go + ":ready=" + held;
  // The log's writes: its heading, a group's first line, then a path each.
  const struct {
    const char* what;
    std::string faults;
    bool cut;  // the failed write's half line is gone
  } cases[] = {
      {"appended before the write that fails",
       "write:match=log.txt:after=2" + hold + ";write:match=log.txt:after=3:times=1:short", true},
      {"appended while the write that fails was under way",
       "write:match=log.txt:after=3" + hold + ";write:match=log.txt:after=3:times=1:short", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove((Work / "log.txt").c_str());
    unlink(held.c_str());
    unlink(go.c_str());
    std::string before;
    std::thread writer([&] {
      for (int i = 0; i < 6000 && access(held.c_str(), F_OK) != 0; ++i) usleep(10000);
      before = ReadFile(Work / "log.txt");
      const int fd = open((Work / "log.txt").c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
      close(fd);
      WriteFile(go, "");
    });
    RunResult r = Run(DUPEHUNT_FAULTY_PATH, c.faults);
    writer.join();
    unlink(held.c_str());
    unlink(go.c_str());
    EXPECT_EQ(r.exitCode, 3);
    const std::string log = ReadFile(Work / "log.txt");
    ASSERT_GE(log.size(), before.size() + theirs.size()) << log;
    EXPECT_EQ(log.substr(0, before.size()), before);
    EXPECT_EQ(log.substr(before.size(), theirs.size()), theirs)
        << "another writer's bytes were cut";
    // What follows theirs is the run's own, as the full log has it.
    const std::string own = log.substr(before.size() + theirs.size());
    EXPECT_EQ(full.compare(before.size(), own.size(), own), 0) << own;
    EXPECT_EQ(EndsWith(log, "\r\n"), c.cut) << log;
    EXPECT_FALSE(own.empty());
  }
}

// Mounts a small tmpfs at dir; false (with the reason) where that is refused.
bool MountSmallFileSystem(const std::string& dir, std::string* why) {
  MakeDirs(dir);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    *why = std::string("cannot mount a tmpfs here: ") + strerror(errno);
    return false;
  }
  return true;
}

TEST_F(FaultTest, LogOnAFullFileSystemIsReportedAndHoldsTheWholeLinesOfAPrefixOfTheFullLog) {
  // Enough groups for a log far beyond what the file system has left.
  for (int i = 0; i < 60; ++i) {
    const std::string content(100 + i, static_cast<char>('a' + i % 26));
    for (const char* copy : {"x", "y"})
      WriteFile(Work / ("t/g/" + std::to_string(i) + "-" + std::string(150, 'n') + copy), content);
  }
  RunResult clean = Run(DUPEHUNT_PATH, "");
  ASSERT_EQ(clean.exitCode, 0);
  const std::string full = ReadFile(Work / "log.txt");
  ASSERT_GT(full.size(), 16000u);

  const std::string small = Temp.path() + "-full";
  std::string why;
  if (!MountSmallFileSystem(small, &why)) {
    rmdir(small.c_str());
    GTEST_SKIP() << why;
  }
  // Leaves about 12 KiB free.
  WriteFile(small + "/filler", std::string(52 * 1024, 'f'));
  const Snapshot before = Snap(Work / "t");
  RunResult r = Run(DUPEHUNT_PATH, "", {"t", "/L=" + small + "/log.txt"});
  const std::string log = ReadFile(small + "/log.txt");
  umount2(small.c_str(), MNT_DETACH);
  rmdir(small.c_str());

  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(EndsWith(
      StripSpinner(r.console),
      "Warning: the log file " + small + "/log.txt is incomplete: writing to it failed.\r\n"));
  EXPECT_GT(log.size(), 0u);
  EXPECT_LT(log.size(), full.size());
  EXPECT_EQ(full.compare(0, log.size(), log), 0) << "the log holds bytes the run never meant";
  // Cut back to its last whole line: no half path for a list to pick up.
  EXPECT_TRUE(EndsWith(log, "\r\n")) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
  EXPECT_TRUE(Snap(Work / "t") == before);
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
}

TEST_F(FaultTest, FilesChangedBetweenTheScanAndTheComparisonAreWarnedAboutAndLeftOut) {
  // The first open of a file to compare waits for a flag file; meanwhile a
  // thread that has seen the comparing log begin (so the scan is over)
  // changes the tree for real, then sets the flag. No timing is involved.
  const std::string changed = " changed since the scan\r\n";
  const struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string warning;
    int members;  // of a.bin, b.bin, c.bin, sub/d.bin in the log
  } cases[] = {
      {"a file shrunk", [](const std::string& t) { truncate((t + "/b.bin").c_str(), 100); },
       "Warning: " + T("b.bin") + changed, 3},
      {"a file deleted", [](const std::string& t) { unlink((t + "/b.bin").c_str()); },
       "Warning: unable to open " + T("b.bin") + "\r\n", 3},
      {"a file grown, its first bytes the same",
       [](const std::string& t) {
         int fd = open((t + "/b.bin").c_str(), O_WRONLY | O_APPEND);
         if (fd >= 0 && write(fd, "more", 4) == 4) close(fd);
       },
       "Warning: " + T("b.bin") + changed, 3},
      {"a file replaced by another of its size and contents",
       [](const std::string& t) {
         WriteFile(t + "/b.new", kSame);
         rename((t + "/b.new").c_str(), (t + "/b.bin").c_str());
       },
       "Warning: " + T("b.bin") + changed, 3},
      {"a file rewritten in place, its size kept",
       [](const std::string& t) {
         int fd = open((t + "/b.bin").c_str(), O_WRONLY);
         if (fd >= 0 && pwrite(fd, "new", 3, 0) == 3) close(fd);
       },
       "Warning: " + T("b.bin") + changed, 3},
      // Conservative: a new modification time alone may be a new download
      // of the same bytes, or an edit whose bytes happen to be equal; the
      // file is not the one the walk saw.
      {"a file touched only, its bytes the same",
       [](const std::string& t) { utimensat(AT_FDCWD, (t + "/b.bin").c_str(), nullptr, 0); },
       "Warning: " + T("b.bin") + changed, 3},
      {"a file replaced by a symbolic link to a copy",
       [](const std::string& t) {
         unlink((t + "/b.bin").c_str());
         symlink("a.bin", (t + "/b.bin").c_str());
       },
       "Warning: " + T("b.bin") + changed, 3},
      {"a directory swapped for a symbolic link to a copy of it",
       [](const std::string& t) {
         rename((t + "/sub").c_str(), (t + "/sub.real").c_str());
         symlink("sub.real", (t + "/sub").c_str());
       },
       "Warning: " + T("sub/d.bin") + changed, 3},
  };
  // The copies' times are put far back before each run, so that a write
  // leaves another time however coarse the file system's clock.
  const struct timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"a.bin", "b.bin", "c.bin", "sub/d.bin"})
      ASSERT_EQ(utimensat(AT_FDCWD, T(name).c_str(), longAgo, 0), 0);
    remove((Work / "log.txt").c_str());
    remove((Work / "go").c_str());
    const std::string flag = Work / "go";
    std::thread changer([&] {
      for (int i = 0; i < 6000; ++i) {
        if (FileExists(Work / "log.txt") && Contains(ReadFile(Work / "log.txt"), "comparing log:"))
          break;
        usleep(10000);
      }
      c.change(Work / "t");
      WriteFile(flag, "");
    });
    RunResult r = Run(DUPEHUNT_FAULTY_PATH, "open-read:times=1:await=" + flag);
    changer.join();
    remove(flag.c_str());
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 0) << console;
    EXPECT_TRUE(Contains(console, c.warning)) << console;
    EXPECT_EQ(console.find("Warning"), console.rfind("Warning")) << "one warning only\n" << console;
    const std::string log = ReadFile(Work / "log.txt");
    EXPECT_EQ(CopiesIn(log), c.members) << log;
    EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
    // The tree as it was, for the next case.
    if (FileExists(Work / "t/sub.real")) {
      unlink((Work / "t/sub").c_str());
      rename((Work / "t/sub.real").c_str(), (Work / "t/sub").c_str());
    }
    unlink((Work / "t/b.bin").c_str());
    WriteFile(Work / "t/b.bin", kSame);
  }
}

// The paths of the log's groups (CR LF text), one list per group.
std::vector<std::vector<std::string>> LogGroups(const std::string& log) {
  std::vector<std::vector<std::string>> groups;
  bool inLog = false;
  size_t start = 0;
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = log.substr(start, end - start);
    if (line == "DUPEHUNT comparing log:") {
      inLog = true;
    } else if (line == "Summary:") {
      if (!groups.empty() && groups.back().empty()) groups.pop_back();
      break;
    } else if (inLog && line == " ") {
      groups.emplace_back();
    } else if (inLog && !groups.empty()) {
      groups.back().push_back(line);
    }
  }
  return groups;
}

TEST_F(FaultTest, FilesChangedWhileTheyAreComparedAreWarnedAboutAndLeftOut) {
  // Three copies of a file longer than a round of the content pass; the
  // read of y.bin in the middle of the first round waits for a flag file
  // while the test changes the tree for real. One reader: the reads come in
  // one order (its two fingerprint blocks, the stretch before the end, then
  // the first round piece by piece).
  const size_t size = (size_t{9} << 20) + 4321;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 7 + (i >> 13)) % 251);
  const std::string u = Work / "u";
  for (const char* name : {"x.bin", "s/y.bin", "z.bin"}) WriteFile(u + "/" + name, bytes);
  const std::string changed = " changed since the scan\r\n", y = u + "/s/y.bin";
  const struct Case {
    const char* what;
    std::function<void()> change;
    std::string warning;
  } cases[] = {
      {"rewritten in place where it was compared already",
       [&] {
         int fd = open(y.c_str(), O_WRONLY);
         if (fd >= 0 && pwrite(fd, "new", 3, 0) == 3) close(fd);
       },
       "Warning: " + y + changed},
      {"deleted", [&] { unlink(y.c_str()); }, "Warning: unable to open " + y + "\r\n"},
      {"replaced by a copy",
       [&] {
         WriteFile(u + "/s/y.new", bytes);
         rename((u + "/s/y.new").c_str(), y.c_str());
       },
       "Warning: " + y + changed},
      {"grown",
       [&] {
         int fd = open(y.c_str(), O_WRONLY | O_APPEND);
         if (fd >= 0 && write(fd, "more", 4) == 4) close(fd);
       },
       "Warning: " + y + changed},
      {"its directory swapped for a symbolic link to a copy of it",
       [&] {
         rename((u + "/s").c_str(), (u + "/s.real").c_str());
         symlink("s.real", (u + "/s").c_str());
       },
       "Warning: " + y + changed},
  };
  const struct timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"x.bin", "s/y.bin", "z.bin"})
      ASSERT_EQ(utimensat(AT_FDCWD, (u + "/" + name).c_str(), longAgo, 0), 0);
    const std::string held = Work / "held", go = Work / "go";
    remove((Work / "log.txt").c_str());
    std::thread changer([&] {
      for (int i = 0; i < 6000 && !FileExists(held); ++i) usleep(10000);
      c.change();
      WriteFile(go, "");
    });
    RunOptions options;
    options.args = {DUPEHUNT_FAULTY_PATH, "u", "/L=log.txt"};
    options.cwd = Work.path();
    options.tempDir = Temp.path();
    options.env = {
        {"DUPEHUNT_FAULTS", "read:match=y.bin:after=10:times=1:await=" + go + ":ready=" + held},
        {"DUPEHUNT_READERS", "1"}};
    RunResult r = RunProgram(options);
    changer.join();
    remove(go.c_str());
    remove(held.c_str());
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 0) << console;
    EXPECT_TRUE(Contains(console, c.warning)) << console;
    EXPECT_EQ(console.find("Warning"), console.rfind("Warning")) << "one warning only\n" << console;
    auto groups = LogGroups(ReadFile(Work / "log.txt"));
    for (auto& group : groups) std::sort(group.begin(), group.end());
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{u + "/x.bin", u + "/z.bin"}}));
    EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
    // The tree as it was, for the next case.
    if (FileExists(u + "/s.real")) {
      unlink((u + "/s").c_str());
      rename((u + "/s.real").c_str(), (u + "/s").c_str());
    }
    unlink(y.c_str());
    WriteFile(y, bytes);
  }
}

TEST_F(FaultTest, AFileRewrittenInPlaceWhileItsOnlyRoundIsReadIsLeftOut) {
  // Three copies of less than a slice: after the probe before the end, their
  // one round is the last, read through one open of each file that nothing
  // opens again. One reader; y.bin's sixth read (its fingerprint and the
  // probe are three, then a piece of the round) waits while the test writes
  // its first bytes, which were compared already. The size stays; the times
  // do not.
  const size_t size = (size_t{900} << 10) + 4321;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 7 + (i >> 13)) % 251);
  const std::string u = Work / "u", y = u + "/s/y.bin";
  const struct timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* name : {"x.bin", "s/y.bin", "z.bin"}) {
    WriteFile(u + "/" + name, bytes);
    ASSERT_EQ(utimensat(AT_FDCWD, (u + "/" + name).c_str(), longAgo, 0), 0);
  }
  const std::string held = Work / "held", go = Work / "go";
  std::thread changer([&] {
    for (int i = 0; i < 6000 && !FileExists(held); ++i) usleep(10000);
    int fd = open(y.c_str(), O_WRONLY);
    if (fd >= 0 && pwrite(fd, "new", 3, 0) == 3) close(fd);
    WriteFile(go, "");
  });
  RunOptions options;
  options.args = {DUPEHUNT_FAULTY_PATH, "u", "/L=log.txt"};
  options.cwd = Work.path();
  options.tempDir = Temp.path();
  options.env = {
      {"DUPEHUNT_FAULTS", "read:match=y.bin:after=5:times=1:await=" + go + ":ready=" + held},
      {"DUPEHUNT_READERS", "1"}};
  RunResult r = RunProgram(options);
  changer.join();
  const std::string console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, 0) << console;
  EXPECT_TRUE(Contains(console, "Warning: " + y + " changed since the scan\r\n")) << console;
  auto groups = LogGroups(ReadFile(Work / "log.txt"));
  for (auto& group : groups) std::sort(group.begin(), group.end());
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{u + "/x.bin", u + "/z.bin"}}));
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
}

TEST_F(FaultTest, AHardLinkMadeDuringTheWalkNeverPutsOneFileTwiceInAGroup) {
  // The walk reads t's entries (a.bin with one link) before it enters sub;
  // held there, the test links sub/e.bin to a.bin, which the walk then
  // records as a file of two links it has not seen. Both names are in the
  // table: the link changed a.bin's status time, so a.bin is left out as
  // changed since the scan where the clock shows it, and otherwise the group
  // passes by the second name. Either way one file stands once in the group,
  // and the figures count four copies.
  const std::string held = Work / "held", go = Work / "go";
  std::thread linker([&] {
    for (int i = 0; i < 6000 && !FileExists(held); ++i) usleep(10000);
    link(T("a.bin").c_str(), T("sub/e.bin").c_str());
    WriteFile(go, "");
  });
  RunResult r =
      Run(DUPEHUNT_FAULTY_PATH, "dir-next:match=sub:times=1:await=" + go + ":ready=" + held);
  linker.join();
  const std::string console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, 0) << console;
  EXPECT_NE(console.find("Total: 6 file(s)\r\n"), std::string::npos) << "both names recorded\n"
                                                                     << console;
  const std::string log = ReadFile(Work / "log.txt");
  const auto groups = LogGroups(log);
  ASSERT_EQ(groups.size(), 1u) << log;
  std::set<std::pair<dev_t, ino_t>> files;
  for (const std::string& path : groups[0]) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(files.insert({st.st_dev, st.st_ino}).second) << path << " names a file twice\n"
                                                             << log;
  }
  EXPECT_EQ(groups[0].size(), 4u) << log;
  EXPECT_NE(log.find("  Duplicated files.....4\r\n    Duplicated bytes...20000\r\n"
                     "  Waste files..........3\r\n    Waste bytes........15000\r\n"),
            std::string::npos)
      << log;
  const bool dropped =
      console.find("Warning: " + T("a.bin") + " changed since the scan\r\n") != std::string::npos;
  EXPECT_EQ(std::count(groups[0].begin(), groups[0].end(), T("a.bin")), dropped ? 0 : 1) << log;
}

TEST_F(FaultTest, DirectoryLoopThroughABindMountIsWalkedOnce) {
  const std::string loop = Work / "t/sub/loop";
  MakeDirs(loop);
  if (mount((Work / "t").c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
  }
  RunResult r = Run(DUPEHUNT_PATH, "", {"t"});
  umount2(loop.c_str(), MNT_DETACH);
  const std::string console = StripSpinner(r.console);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Contains(console, "Total: 5 file(s)\r\n")) << console;
  EXPECT_TRUE(EndsWith(console, "Done.\r\n")) << console;
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
}

}  // namespace

TEST_F(FaultTest, DeleteListThatCannotBeWrittenWholeIsNotLeftAnywhere) {
  // Enough groups for a list far beyond what the small file system has left.
  for (int i = 0; i < 100; ++i) {
    const std::string content(100 + i, static_cast<char>('a' + i % 26));
    for (const char* copy : {"x", "y"})
      WriteFile(Work / ("t/g/" + std::to_string(i) + "-" + std::string(150, 'n') + copy), content);
  }
  const std::string small = Temp.path() + "-full";
  std::string why;
  const bool mounted = MountSmallFileSystem(small, &why);
  if (!mounted) {
    rmdir(small.c_str());
    std::printf("the full file system case is skipped: %s\n", why.c_str());
  } else {
    // Leaves about 12 KiB free.
    WriteFile(small + "/filler", std::string(52 * 1024, 'f'));
  }
  const std::string planted = "a file put there during the run";
  const struct Case {
    const char* what;
    std::string list;  // the /D= name
    std::string faults;
    std::function<void()> meanwhile;  // done while the first compared file is held
    std::string because;
    bool needsMount;
  } cases[] = {
      {"a full file system", small + "/list.txt", "", nullptr, "writing to it failed", true},
      {"a failed write", "list.txt", "write:match=list.txt.~", nullptr, "writing to it failed",
       false},
      {"a failed close", "list.txt", "close:match=list.txt.~", nullptr, "writing to it failed",
       false},
      {"a file put at its name meanwhile", "list.txt", "open-read:times=1:await=" + (Work / "go"),
       [&] { WriteFile(Work / "list.txt", planted); },
       "its name was taken meanwhile, or cannot be given to it", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsMount && !mounted) continue;
    remove((Work / "log.txt").c_str());
    remove((Work / "list.txt").c_str());
    const Snapshot before = Snap(Work / "t");
    std::thread helper([&] {
      if (!c.meanwhile) return;
      for (int i = 0; i < 6000; ++i) {
        if (FileExists(Work / "log.txt") && Contains(ReadFile(Work / "log.txt"), "comparing log:"))
          break;
        usleep(10000);
      }
      c.meanwhile();
      WriteFile(Work / "go", "");
    });
    RunResult r = Run(DUPEHUNT_FAULTY_PATH, c.faults, {"t", "/L=log.txt", "/D=" + c.list});
    helper.join();
    remove((Work / "go").c_str());
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 3) << console;
    EXPECT_TRUE(EndsWith(console, "Done.\r\nWarning: the delete list " + c.list +
                                      " was not written: " + c.because + ".\r\n"))
        << console;
    if (c.needsMount) {
      EXPECT_EQ(ListDir(small), std::vector<std::string>{"filler"});
    } else if (c.meanwhile) {
      EXPECT_EQ(ReadFile(Work / "list.txt"), planted);
    }
    remove((Work / "list.txt").c_str());
    ExpectNothingElseTouched(before);
  }
  if (mounted) {
    umount2(small.c_str(), MNT_DETACH);
    rmdir(small.c_str());
  }
}
