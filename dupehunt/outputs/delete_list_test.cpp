// The delete list (/D=), the protected directories (/K=) and the excluded
// names (/X=), seen from outside: the list file, the console bytes from a
// pseudo-terminal, the log, and what Purgon32 makes of the list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loop_file_system.h"
#include "testing/other_user.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

const std::string kBanner =
    "DUPEHUNT 1.0 - finds files with identical contents, byte by byte\r\n"
    "Written by the dupehunt developers; free to use, copy and share.\r\n";

// The number after label in a log's summary, or -1.
long long Figure(const std::string& log, const std::string& label) {
  const size_t at = log.rfind(label);
  if (at == std::string::npos) return -1;
  size_t digits = log.find_first_not_of('.', at + label.size());
  return std::stoll(log.substr(digits));
}

// True when every line of list stands in log, in the same order.
bool InLogOrder(const std::vector<std::string>& list, const std::vector<std::string>& log) {
  size_t at = 0;
  for (const std::string& line : list) {
    while (at < log.size() && log[at] != line) ++at;
    if (at == log.size()) return false;
    ++at;
  }
  return true;
}

// A work directory to run in and a temporary directory of its own.
class DeleteListTest : public ::testing::Test {
 protected:
  // Runs the finder in work; with faults, the fault-injecting build with
  // those faults.
  RunResult Run(const std::vector<std::string>& args, std::vector<TerminalAction> actions = {},
                const std::string& faults = "") {
    RunOptions options = ProgramIn(work.path(), temp.path(),
                                   faults.empty() ? DUPEHUNT_PATH : DUPEHUNT_FAULTY_PATH, args);
    AddFaults(&options, faults);
    options.actions = std::move(actions);
    options.cookedInput = true;
    return RunProgram(options);
  }

  TempDir work;
  TempDir temp;
};

TEST_F(DeleteListTest, ListsEveryCopyButTheOneKept) {
  const std::string same = "the same bytes\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path, contents
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::vector<std::string> args;                           // besides /L=log.txt
    std::set<std::string> listed;                            // below work
    int total;                                               // -1: not checked
    bool firstKept;  // no /K=: as many lines as "Waste files"
  };
  const std::vector<std::pair<std::string, std::string>> byStartPath = {
      {"s1/g2", "two"},   {"s2/g2", "two"},   {"s1/g3", "three"},   {"s2/g3", "three"},
      {"s3/g3", "three"}, {"s1/g5", "five!"}, {"s2/g5", "five!"},   {"s3/g5", "five!"},
      {"s4/g5", "five!"}, {"s5/g5", "five!"}, {"s5/alone", "12345"}};
  const std::vector<std::pair<std::string, std::string>> protectable = {
      {"t/f", same}, {"t/deep/keep/f", same}, {"t/z/f", same}, {"t/other", "other"}};
  const Case cases[] = {
      {"no group",
       {{"t/a", "1"}, {"t/b", "22"}, {"t/c", "4444"}, {"t/d", "5555"}},
       {},
       {"t", "/D=list.txt"},
       {},
       4,
       true},
      {"one group",
       {{"s1/a", same}, {"s2/b", same}},
       {},
       {"s1", "s2", "/D=list.txt"},
       {"s2/b"},
       2,
       true},
      {"groups of 2, 3 and 5 copies: the first of each is kept",
       byStartPath,
       {},
       {"s1", "s2", "s3", "s4", "s5", "/D=list.txt"},
       {"s2/g2", "s2/g3", "s3/g3", "s2/g5", "s3/g5", "s4/g5", "s5/g5"},
       11,
       true},
      {"the first found is kept, whatever the names",
       {{"z/f", same}, {"a/f", same}},
       {},
       {"z", "a", "/D=list.txt"},
       {"a/f"},
       2,
       true},
      {"/K= protects one copy: every other is listed, the first too",
       {{"s1/f", same}, {"s2/f", same}, {"s3/f", same}},
       {},
       {"s1", "s2", "s3", "/D=list.txt", "/K=s2"},
       {"s1/f", "s3/f"},
       3,
       false},
      {"/K= protects every copy of a group: none of it is listed",
       {{"archive/x", same}, {"archive/y/x", same}, {"s1/a", "aaa"}, {"s2/b", "aaa"}},
       {},
       {"archive", "s1", "s2", "/K=archive", "/D=list.txt"},
       {"s2/b"},
       4,
       false},
      {"/K= nested deep inside a start path, given whole",
       protectable,
       {},
       {"t", "/D=list.txt", "/K=" + work / "t/deep/keep"},
       {"t/f", "t/z/f"},
       4,
       false},
      {"/K= given as a relative path",
       protectable,
       {},
       {"t", "/D=list.txt", "/K=t/deep/keep"},
       {"t/f", "t/z/f"},
       4,
       false},
      {"/K= given as a path through a symbolic link",
       protectable,
       {{"kept", "t/deep"}},
       {"t", "/D=list.txt", "/K=kept/keep"},
       {"t/f", "t/z/f"},
       4,
       false},
      {"/K= spelt with \"..\"",
       protectable,
       {},
       {"t", "/D=list.txt", "/K=t/z/../deep/./keep"},
       {"t/f", "t/z/f"},
       4,
       false},
      {"/K= above a start path: the files below it are protected",
       protectable,
       {},
       {"t/z", "t/deep/keep", "/D=list.txt", "/K=t/deep"},
       {"t/z/f"},
       2,
       false},
      {"/K= and a start path reach the directory through other symbolic links",
       protectable,
       {{"kept", "t/deep"}, {"also", "t/deep/keep"}},
       {"t/z", "also", "/D=list.txt", "/K=kept"},
       {"t/z/f"},
       2,
       false},
      {"/X= passes by a directory by its name",
       {{"s1/f", same}, {"s2/f", same}, {"s2/cache/f", same}, {"s2/x/cache/g", same}},
       {},
       {"s1", "s2", "/D=list.txt", "/X=cache"},
       {"s2/f"},
       2,
       true},
      {"/X= passes by files by their name",
       {{"s1/f", same}, {"s2/f", same}, {"s2/f.tmp", same}, {"s2/g.TMP", same}},
       {},
       {"s1", "s2", "/D=list.txt", "/X=*.tmp"},
       {"s2/f", "s2/g.TMP"},
       3,
       true},
      {"/X= with a bracket pattern",
       {{"s1/f", same}, {"s2/copy1", same}, {"s2/copy7", same}, {"s2/copyx", same}},
       {},
       {"s1", "s2", "/D=list.txt", "/X=copy[0-9]"},
       {"s2/copyx"},
       2,
       true},
      {"/X= matching a start path's own name: the start path is walked",
       {{"skip/f", same}, {"other/f", same}, {"other/skip/f", same}},
       {},
       {"skip", "other", "/D=list.txt", "/X=skip"},
       {"other/f"},
       2,
       true},
      {"lower-case options mixed among the start paths",
       {{"s1/f", same}, {"s2/f", same}, {"s3/f", same}, {"s3/f.bak", same}},
       {},
       {"/x=*.bak", "s1", "/k=s1", "s2", "/d=list.txt", "s3"},
       {"s2/f", "s3/f"},
       3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& file : c.files) WriteFile(dir / file.first, file.second);
    for (const auto& link : c.links)
      ASSERT_EQ(symlink(link.second.c_str(), (dir / link.first).c_str()), 0);
    std::vector<std::string> args;
    for (std::string arg : c.args) {
      // Whole paths in the table are below this test's work directory.
      if (arg.compare(0, 3 + work.path().size(), "/K=" + work.path()) == 0)
        arg = "/K=" + dir.path() + arg.substr(3 + work.path().size());
      args.push_back(arg);
    }
    args.push_back("/L=log.txt");
    const RunResult r = RunProgram(ProgramIn(dir.path(), temp.path(), DUPEHUNT_PATH, args));
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 0) << console;
    // The line after Done. tells what the list holds and where it is; the
    // run's last line, which rule kept the copies.
    size_t listedBytes = 0;
    for (const std::string& path : c.listed) listedBytes += ReadFile(dir / path).size();
    EXPECT_TRUE(Contains(console, "Done.\r\nListed: " + std::to_string(c.listed.size()) +
                                      " file(s), " + std::to_string(listedBytes) + " bytes, in " +
                                      (dir / "list.txt") + "\r\n"))
        << console;
    EXPECT_TRUE(EndsWith(console, DefaultKeepLine())) << console;
    if (c.total >= 0) {
      EXPECT_NE(console.find("Total: " + std::to_string(c.total) + " file(s)\r\n"),
                std::string::npos)
          << console;
    }
    ASSERT_TRUE(FileExists(dir / "list.txt"));
    const std::string list = ReadFile(dir / "list.txt");
    std::set<std::string> expected;
    for (const std::string& path : c.listed) expected.insert(dir / path);
    const std::vector<std::string> lines = Lines(list);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected) << list;
    EXPECT_EQ(lines.size(), expected.size()) << list;
    std::string whole;
    for (const std::string& line : lines) whole += line + "\r\n";
    EXPECT_EQ(list, whole) << "every line ends in CR LF";
    const std::string log = ReadFile(dir / "log.txt");
    EXPECT_TRUE(InLogOrder(lines, Lines(log))) << list << log;
    if (c.firstKept) {
      EXPECT_EQ(static_cast<long long>(lines.size()), Figure(log, "Waste files")) << log;
    }
    EXPECT_EQ(ListDir(temp.path()), std::vector<std::string>());
  }
}

// A protected directory reached through a bind mount, or protected by the
// mount's name: its files are the same files, protected by either name.
TEST_F(DeleteListTest, AProtectedDirectoryIsProtectedThroughABindMount) {
  const std::string same = "the archive's copy\n";
  const struct {
    const char* what;
    std::vector<std::string> args;       // besides /D=list.txt
    std::string bound = "data/archive";  // what arch-bind shows
  } cases[] = {
      {"/K= names the bind mount", {"data", "/K=arch-bind"}},
      {"the walk reaches the directory through the bind mount",
       {"arch-bind", "data/messy", "/K=data/archive"}},
      {"the messy copy first, the directory reached through the bind mount",
       {"data/messy", "arch-bind", "/K=data/archive"}},
      {"the messy copy first, a subdirectory reached through its bind mount",
       {"data/messy", "arch-bind", "/K=data/archive"},
       "data/archive/sub"},
      {"the messy copy first, a subdirectory reached below its bind mount",
       {"data/messy", "arch-bind/deeper", "/K=data/archive"},
       "data/archive/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string kept =
        c.bound == "data/archive" ? dir / "data/archive/a" : dir / (c.bound + "/deeper/a");
    WriteFile(kept, same);
    WriteFile(dir / "data/messy/m", same);
    MakeDirs(dir / "arch-bind");
    ScopedMount bind(dir / c.bound, dir / "arch-bind", nullptr, MS_BIND);
    if (!bind.mounted()) GTEST_SKIP() << bind.why();
    std::vector<std::string> args = c.args;
    args.push_back("/D=list.txt");
    const RunResult r = RunProgram(ProgramIn(dir.path(), temp.path(), DUPEHUNT_PATH, args));
    EXPECT_EQ(r.exitCode, 0) << StripSpinner(r.console);
    EXPECT_EQ(ReadFile(dir / "list.txt"), dir / "data/messy/m\r\n");

    EXPECT_EQ(RunProgram(ProgramIn(dir.path(), "", PURGON_PATH, {"list.txt"})).exitCode, 0);
    EXPECT_EQ(ReadFile(kept), same);
    EXPECT_FALSE(FileExists(dir / "data/messy/m"));
  }
}

TEST_F(DeleteListTest, ConsoleAndLogAreThoseOfARunWithoutTheOptions) {
  WriteFile(work / "t/a", "same");
  WriteFile(work / "t/sub/b", "same");
  WriteFile(work / "t/c", "else");
  const RunResult plain = Run({"t", "/L=plain.txt"});
  const std::string t = work / "t";
  // The walk meets a and sub in the order the directory gives them.
  const std::string plainLog = ReadFile(work / "plain.txt");
  const bool aFirst = plainLog.find(t + "/a\r\n") < plainLog.find(t + "/sub/b\r\n");
  const std::string section =
      "\r\nDUPEHUNT comparing log:\r\n \r\n" +
      (aFirst ? t + "/a\r\n" + t + "/sub/b\r\n" : t + "/sub/b\r\n" + t + "/a\r\n") +
      " \r\nSummary:\r\n"
      "  Total files..........3\r\n"
      "    Empty files........0\r\n"
      "  Duplicated files.....2\r\n"
      "    Duplicated bytes...8\r\n"
      "  Waste files..........1\r\n"
      "    Waste bytes........4\r\n"
      "    Space wasted.......4096 bytes for cluster size==4096\r\n\r\n";
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(ReadFile(work / "plain.txt"), section);
  EXPECT_EQ(StripSpinner(plain.console), kBanner + "Hit <ESC> to abort.\r\nScanning path: t\r\n" +
                                             "Total: 3 file(s)\r\n" + section + "Done.\r\n");

  const RunResult listed = Run({"t", "/L=listed.txt", "/D=list.txt", "/K=t/sub", "/X=none"});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(ReadFile(work / "listed.txt"), section);
  // Byte for byte but for the log file's name, and for the lines that tell
  // what the list holds. The progress line comes by the clock, so it may be
  // drawn in one run and not in the other: it is left out of both.
  EXPECT_EQ(StripSpinner(listed.console), StripSpinner(plain.console) +
                                              "Listed: 1 file(s), 4 bytes, in " +
                                              (work / "list.txt") + "\r\n" + DefaultKeepLine());
  EXPECT_EQ(ReadFile(work / "list.txt"), t + "/a\r\n");
}

TEST_F(DeleteListTest, ATakenNameIsRefusedBeforeAnythingIsScanned) {
  WriteFile(work / "t/a", "same");
  WriteFile(work / "t/b", "same");
  MakeDirs(work / "theirs");
  MakeDirs(work / "open");
  ASSERT_EQ(chmod((work / "open").c_str(), 0777), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((work / "theirs").c_str(), OtherUser::kUid, OtherUser::kGid), 0);
  } else {
    std::printf("the case of another user's directory is skipped: it needs root (chown)\n");
  }
  const struct {
    const char* what;
    std::string name;
    std::string planted;  // made before the run: "file", "dangling", "link", "dir"
    bool needsRoot;
    bool taken;          // something has the name
    std::string reason;  // the line after a failed open
  } cases[] = {
      {"a file", "list.txt", "file", false, true, ""},
      {"a dangling symbolic link", "list.txt", "dangling", false, true, ""},
      {"a symbolic link to a directory", "list.txt", "link", false, true, ""},
      {"a directory", "list.txt", "dir", false, true, ""},
      {"a missing directory", "missing/list.txt", "", false, false,
       "The directory " + work / "missing" + " does not exist."},
      {"a name that is a directory itself", "t/", "", false, true, ""},
      {"another user's directory", "theirs/list.txt", "", true, false,
       "The directory " + work / "theirs" + " belongs to another user."},
      {"a directory anybody may write to, without the sticky bit", "open/list.txt", "", false,
       false, "The directory " + work / "open" + " can be written by other users."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    const std::string at = work / c.name;
    const std::string planted = c.planted;
    if (planted == "file") WriteFile(at, "an old list\r\n");
    if (planted == "dangling") {
      ASSERT_EQ(symlink("nowhere", at.c_str()), 0);
    }
    if (planted == "link") {
      ASSERT_EQ(symlink("t", at.c_str()), 0);
    }
    if (planted == "dir") MakeDirs(at);
    const std::vector<std::string> before = ListDir(work.path());
    const RunResult r = Run({"t", "/D=" + c.name, "/L=log.txt"});
    EXPECT_EQ(r.exitCode, 2);
    // A name taken says so; a place that is not safe reads as a failed open.
    EXPECT_EQ(r.console, kBanner +
                             (c.taken ? "Delete list already exists: " : "Error opening file: ") +
                             c.name + "\r\n" + (c.taken ? "" : "Reason: " + c.reason + "\r\n"));
    EXPECT_EQ(ListDir(work.path()), before);
    if (planted == "file") {
      EXPECT_EQ(ReadFile(at), "an old list\r\n");
    }
    EXPECT_EQ(ListDir(work / "theirs"), std::vector<std::string>());
    EXPECT_EQ(ListDir(work / "open"), std::vector<std::string>());
    EXPECT_EQ(ListDir(temp.path()), std::vector<std::string>());
    if (!planted.empty()) {
      if (planted == "dir") {
        rmdir(at.c_str());
      } else {
        unlink(at.c_str());
      }
    }
  }
}

TEST_F(DeleteListTest, NoListUnlessTheRunCompletes) {
  // Two equal sparse files take long enough to compare for a key to land
  // while the list is being made. A signal is sent while the first read of a
  // big file is held (it waits for a flag that never comes): the signal
  // lands inside the comparison however slowly it is handled.
  for (const char* name : {"big/a", "big/b"}) {
    WriteFile(work / name, "");
    ASSERT_EQ(truncate((work / name).c_str(), 3LL << 30), 0);
  }
  WriteFile(work / "small/a", "same");
  WriteFile(work / "small/b", "same");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string keys;
    int signal;
    int exitCode;  // -1: ended by the signal
    std::string consoleEnd;
  } cases[] = {
      {"ESC during the comparison", {"small", "big"}, "\x1b", 0, 0, "Aborted by user!\r\n"},
      {"SIGINT during the comparison", {"small", "big"}, "", SIGINT, -1, ""},
      {"SIGTERM during the comparison", {"small", "big"}, "", SIGTERM, -1, ""},
      {"SIGHUP during the comparison", {"small", "big"}, "", SIGHUP, -1, ""},
      {"a start path not found", {"small", "nowhere"}, "", 0, 5, "Path not found.\r\n"},
      {"a /K= directory not found",
       {"small", "/K=nowhere"},
       "",
       0,
       5,
       kBanner + "Protected path: nowhere\r\nPath not found.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.push_back("/D=list.txt");
    std::vector<TerminalAction> actions;
    std::string faults;
    if (c.signal != 0) {
      actions = {{"[fault: waiting]", "", c.signal, 0}};
      faults = "read:match=big:await=" + (work / "never");
    } else if (!c.keys.empty()) {
      actions = {{"Total: 4 file(s)", c.keys, 0, 0}};
    }
    const RunResult r = Run(args, actions, faults);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.signal != 0) {
      EXPECT_EQ(r.signal, c.signal);
    }
    EXPECT_TRUE(r.terminalRestored);
    EXPECT_TRUE(EndsWith(StripSpinner(r.console), c.consoleEnd)) << StripSpinner(r.console);
    EXPECT_EQ(ListDir(work.path()), (std::vector<std::string>{"big", "small"}));
    EXPECT_EQ(ListDir(temp.path()), std::vector<std::string>());
  }
}

// What a tree holds: every regular file's path below it, with its contents.
std::map<std::string, std::string> Contents(const std::string& dir, const std::string& below = "") {
  std::map<std::string, std::string> all;
  for (const std::string& name : ListDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (const auto& inner : Contents(path, below + name + "/")) all.insert(inner);
    } else if (S_ISREG(st.st_mode)) {
      all[below + name] = ReadFile(path);
    }
  }
  return all;
}

TEST(DeleteListWorkflowTest, PurgonOnTheListKeepsEveryContentAndTheArchiveUntouched) {
  TempDir tmp;
  const std::string archive = tmp / "archive";
  const std::string messy = tmp / "messy";
  const std::string photo(9000, 'p'), song(5000, 's'), letter = "Dear Ann,\n";
  WriteFile(archive + "/2019/photo.jpg", photo);
  WriteFile(archive + "/music/song.ogg", song);
  WriteFile(archive + "/letter.txt", letter);
  WriteFile(messy + "/photo.jpg", photo);
  WriteFile(messy + "/old/photo (1).jpg", photo);
  WriteFile(messy + "/old/deeper/photo copy.jpg", photo);
  WriteFile(messy + "/song.ogg", song);
  WriteFile(messy + "/draft.txt", "a draft\n");
  WriteFile(messy + "/old/draft.txt", "a draft\n");
  WriteFile(messy + "/old/draft-2.txt", "another draft\n");
  WriteFile(messy + "/empty", "");
  WriteFile(messy + "/old/empty", "");
  MakeDirs(tmp / "temp");
  const std::map<std::string, std::string> archiveBefore = Contents(archive);
  const std::map<std::string, std::string> messyBefore = Contents(messy);

  // The messy tree first: without /K=, its copies would be the ones kept.
  const RunResult found =
      RunProgram(ProgramIn(tmp.path(), tmp / "temp", DUPEHUNT_PATH,
                           {"messy", "archive", "/K=archive", "/D=delete.txt", "/L=dups.txt"}));
  ASSERT_EQ(found.exitCode, 0) << StripSpinner(found.console);
  const std::string log = ReadFile(tmp / "dups.txt");
  const long long wasteFiles = Figure(log, "Waste files");
  const long long wasteBytes = Figure(log, "Waste bytes");
  ASSERT_EQ(wasteFiles, 5) << log;

  const RunResult deleted = RunProgram(ProgramIn(tmp.path(), "", PURGON_PATH, {"delete.txt"}));
  EXPECT_EQ(deleted.exitCode, 0);
  EXPECT_TRUE(EndsWith(deleted.out, "6 lines -- 5 files removed.\r\n")) << deleted.out;

  EXPECT_EQ(Contents(archive), archiveBefore) << "the archive was changed";
  const std::map<std::string, std::string> messyAfter = Contents(messy);
  std::set<std::string> contentsBefore, contentsAfter;
  long long bytesBefore = 0, bytesAfter = 0;
  for (const auto& file : archiveBefore) contentsBefore.insert(file.second);
  for (const auto& file : messyBefore) {
    contentsBefore.insert(file.second);
    bytesBefore += static_cast<long long>(file.second.size());
  }
  for (const auto& file : archiveBefore) contentsAfter.insert(file.second);
  for (const auto& file : messyAfter) {
    contentsAfter.insert(file.second);
    bytesAfter += static_cast<long long>(file.second.size());
    EXPECT_EQ(messyBefore.at(file.first), file.second) << file.first;
  }
  EXPECT_EQ(contentsAfter, contentsBefore) << "a content is gone";
  EXPECT_EQ(bytesBefore - bytesAfter, wasteBytes);
  EXPECT_EQ(messyBefore.size() - messyAfter.size(), static_cast<size_t>(wasteFiles));
}

// Writes bytes over the start of the file at path, in place: its size and
// inode stay.
void RewriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST_F(DeleteListTest, ACopyWrittenToAfterTheScanIsNotListedAndSurvivesPurgon) {
  // Three copies, one start path each, so that the first is kept and the
  // other two are listed. The fault-injecting build holds the run at a
  // chosen call until the test has changed the second copy in place.
  const std::string same(10000, 's');
  const std::string fresh = "fresh bytes";  // written over the start
  const std::string rewritten = fresh + same.substr(fresh.size());
  const std::string a = work / "s1/a", b = work / "s2/b", c = work / "s3/c";
  const std::string held = work.path() + "-held", go = work.path() + "-go";
  const std::string notListed = "Warning: " + b + " is not listed: it changed since the comparison";
  const std::string changedSinceScan = "Warning: " + b + " changed since the scan";
  // Every copy's times are put far back before each run, so that any write
  // leaves another time however coarse the file system's clock.
  const struct timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  const struct Case {
    const char* what;
    std::string faults;
    std::function<void()> change;
    std::string contents;  // of b afterwards
    std::string warning;
    bool inLog;  // b is logged in the group
  } cases[] = {
      // The log line of b is written once the comparison has proven it; the
      // list takes the group when its last line is written.
      {"rewritten in place after the comparison, before the list takes it",
       "write:match=log.txt:after=3:times=1:await=" + go + ":ready=" + held,
       [&] { RewriteInPlace(b, fresh); }, rewritten, notListed, true},
      {"touched only (the same bytes) after the comparison",
       "write:match=log.txt:after=3:times=1:await=" + go + ":ready=" + held,
       [&] { ASSERT_EQ(utimensat(AT_FDCWD, b.c_str(), nullptr, 0), 0); }, same, notListed, true},
      // The second read of b (the last block of its fingerprint): its first
      // block has been read already.
      {"rewritten in place during the comparison",
       "read:match=/s2/b:after=1:times=1:await=" + go + ":ready=" + held,
       [&] { RewriteInPlace(b, fresh); }, rewritten, changedSinceScan, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const std::string& path : {a, b, c}) {
      WriteFile(path, same);
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
    }
    unlink((work / "list.txt").c_str());
    unlink((work / "log.txt").c_str());
    unlink(held.c_str());
    unlink(go.c_str());
    std::string logWhenHeld;
    std::thread changer([&] {
      for (int i = 0; i < 6000 && access(held.c_str(), F_OK) != 0; ++i) usleep(10000);
      logWhenHeld = ReadFile(work / "log.txt");
      k.change();
      WriteFile(go, "");
    });
    const RunResult r = Run({"s1", "s2", "s3", "/L=log.txt", "/D=list.txt"}, {}, k.faults);
    changer.join();
    unlink(held.c_str());
    unlink(go.c_str());
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 0) << console;
    EXPECT_NE(console.find(k.warning + "\r\n"), std::string::npos) << console;
    if (k.inLog) {
      // Held between the comparison and the list: the group is half logged.
      EXPECT_NE(logWhenHeld.find(a + "\r\n"), std::string::npos) << logWhenHeld;
      EXPECT_EQ(logWhenHeld.find(b + "\r\n"), std::string::npos) << logWhenHeld;
    }
    const std::string log = ReadFile(work / "log.txt");
    EXPECT_EQ(log.find(b + "\r\n") != std::string::npos, k.inLog) << log;
    EXPECT_EQ(ReadFile(work / "list.txt"), c + "\r\n");

    const RunResult deleted = RunProgram(ProgramIn(work.path(), "", PURGON_PATH, {"list.txt"}));
    EXPECT_EQ(deleted.exitCode, 0);
    EXPECT_EQ(ReadFile(a), same);
    EXPECT_EQ(ReadFile(b), k.contents) << "the copy written to must survive with its new bytes";
    EXPECT_FALSE(FileExists(c));
  }
}

// What a test holds of a file while the finder is held, and lets go once
// the run is over: a descriptor open for writing, a shared writable map.
struct HeldOpen {
  int fd = -1;
  void* map = nullptr;
  size_t length = 0;
  void Release() {
    if (map != nullptr) munmap(map, length);
    if (fd >= 0) close(fd);
    *this = HeldOpen();
  }
};

TEST_F(DeleteListTest, ACopyChangedOrOpenForWritingWhenTheListIsCommittedIsNotListedAndSurvives) {
  // Three copies, one start path each: a is kept, b and c are listed. The
  // fault-injecting build holds the list's last look at one copy, after
  // every group was logged and the run said Done., until the test has
  // changed it or opened it for writing.
  const std::string same(10000, 's');
  const std::string fresh = "fresh bytes";
  const std::string rewritten = fresh + same.substr(fresh.size());
  const std::string a = work / "s1/a", b = work / "s2/b", c = work / "s3/c";
  const std::string held = work.path() + "-held", go = work.path() + "-go";
  const std::string hold = ":times=1:await=" + go + ":ready=" + held;
  const struct timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  HeldOpen open;
  const struct Case {
    const char* what;
    std::string at;  // the copy whose look is held
    std::function<void()> change;
    std::string warning;
    std::string list;
    std::string contentsA, contentsB;  // afterwards; c is listed or survives too
    // b mapped shared and writable, and written (its own bytes) through the
    // map, before the run: the walk records the times that left, and the map
    // stays until the run is over. A later write through it keeps the times
    // on ext4 and tmpfs, unless the page was written back meanwhile: then
    // the times tell (the other warning).
    bool mappedBefore;
    std::string leftOut;  // the line counting what the list left out, from its count on; "": none
  } cases[] = {
      {"the kept copy saved over by an editor (a new file at its name)", a,
       [&] {
         WriteFile(a + ".new", fresh);
         ASSERT_EQ(rename((a + ".new").c_str(), a.c_str()), 0);
       },
       "Warning: nothing of the group of " + a +
           " is listed: the copy it keeps changed since the comparison",
       "", fresh, same, false, "2 file(s): 2 whose kept copy changed.\r\n"},
      {"a listed copy written in place", b, [&] { RewriteInPlace(b, fresh); },
       "Warning: " + b + " is not listed: it changed since the comparison", c + "\r\n", same,
       rewritten, false, "1 file(s): 1 changed since the comparison.\r\n"},
      {"a listed copy written through a shared map that stays", b,
       [&] { memcpy(open.map, fresh.data(), fresh.size()); },
       "Warning: " + b + " is not listed: it is open for writing", c + "\r\n", same, rewritten,
       true, "1 file(s): 1 "},
      {"a listed copy held open for writing", b, [&] { open.fd = ::open(b.c_str(), O_WRONLY); },
       "Warning: " + b + " is not listed: it is open for writing", c + "\r\n", same, same, false,
       "1 file(s): 1 open for writing.\r\n"},
      {"the kept copy held open for writing", a, [&] { open.fd = ::open(a.c_str(), O_WRONLY); },
       "Warning: " + a + " is open for writing: " + b + " is kept in its place", c + "\r\n", same,
       same, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const std::string& path : {a, b, c}) {
      WriteFile(path, same);
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
    }
    if (k.mappedBefore) {
      const int fd = ::open(b.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      open.length = same.size();
      open.map = mmap(nullptr, open.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);  // the map alone holds the file
      ASSERT_NE(open.map, MAP_FAILED);
      memcpy(open.map, same.data(), same.size());
    }
    unlink((work / "list.txt").c_str());
    unlink(held.c_str());
    unlink(go.c_str());
    std::thread changer([&] {
      for (int i = 0; i < 6000 && access(held.c_str(), F_OK) != 0; ++i) usleep(10000);
      k.change();
      WriteFile(go, "");
    });
    const RunResult r = Run({"s1", "s2", "s3", "/D=list.txt"}, {}, "settle:match=" + k.at + hold);
    changer.join();
    open.Release();
    unlink(held.c_str());
    unlink(go.c_str());
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 0) << console;
    // The last look comes after Done., before the list's line.
    EXPECT_NE(console.find("Done.\r\n"), std::string::npos) << console;
    size_t warned = console.find(k.warning + "\r\n");
    if (k.mappedBefore && warned == std::string::npos)
      warned = console.find("Warning: " + b + " is not listed: it changed since the comparison");
    ASSERT_NE(warned, std::string::npos) << console;
    EXPECT_GT(warned, console.find("Done.\r\n")) << console;
    EXPECT_EQ(ReadFile(work / "list.txt"), k.list);
    // Left out by a rule: counted after the list's line, by reason.
    if (k.leftOut.empty()) {
      EXPECT_FALSE(Contains(console, "Left out:")) << console;
    } else {
      EXPECT_TRUE(Contains(console, "\r\nLeft out: " + k.leftOut)) << console;
    }

    const RunResult deleted = RunProgram(ProgramIn(work.path(), "", PURGON_PATH, {"list.txt"}));
    EXPECT_EQ(deleted.exitCode, 0);
    EXPECT_EQ(ReadFile(a), k.contentsA);
    EXPECT_EQ(ReadFile(b), k.contentsB);
    EXPECT_EQ(FileExists(c), k.list.empty());
  }
}

// On ext4 with 128-byte inodes, whose times are whole seconds, a copy
// written in place (same size) in the second of the comparison keeps its
// identity, size and both times: the last look reads the bytes of the copy
// and of the copy kept again and leaves the copy out when they differ,
// whichever of the two was written. The list's last look at the copy is
// held (the fault-injecting build) while the test writes; a try that
// crossed a second boundary (the times moved) is tried again.
TEST_F(DeleteListTest, ACopyWrittenInTheSecondOfTheComparisonWhereTimesAreCoarseIsNotListed) {
  LoopFileSystem ext4("ext4", 32, "-I 128");
  if (!ext4.ready()) GTEST_SKIP() << ext4.why();
  const std::string same(10000, 's');
  const std::string fresh = "fresh bytes";
  const std::string rewritten = fresh + same.substr(fresh.size());
  const std::string keep = ext4 / "k/keep.txt", copy = ext4 / "c/copy.txt";
  const std::string held = work.path() + "-held", go = work.path() + "-go";
  const struct {
    const char* what;
    std::string written;  // "": nothing
  } cases[] = {
      {"the copy listed written in place", copy},
      {"the copy kept written in place", keep},
      {"nothing written: the copy is listed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r;
    bool timesKept = false;
    for (int attempt = 0; attempt < 5 && !timesKept; ++attempt) {
      // From the start of a second, so that the run fits in it.
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      usleep(static_cast<useconds_t>(1000000 - now.tv_nsec / 1000));
      WriteFile(keep, same);
      WriteFile(copy, same);
      unlink((ext4 / "list.txt").c_str());
      unlink(held.c_str());
      unlink(go.c_str());
      struct stat before;
      if (!c.written.empty()) {
        ASSERT_EQ(stat(c.written.c_str(), &before), 0);
      }
      std::thread writer([&] {
        for (int i = 0; i < 6000 && access(held.c_str(), F_OK) != 0; ++i) usleep(1000);
        if (!c.written.empty()) RewriteInPlace(c.written, fresh);
        WriteFile(go, "");
      });
      RunOptions options =
          ProgramIn(ext4.path(), temp.path(), DUPEHUNT_FAULTY_PATH, {"k", "c", "/D=list.txt"});
      AddFaults(&options, "settle:match=copy.txt:times=1:await=" + go + ":ready=" + held);
      r = RunProgram(options);
      writer.join();
      struct stat after;
      timesKept = c.written.empty() || (stat(c.written.c_str(), &after) == 0 &&
                                        after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                                        after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                                        after.st_mtim.tv_nsec == 0 && after.st_ctim.tv_nsec == 0);
    }
    ASSERT_TRUE(timesKept) << "every try crossed a second";
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 0) << console;
    const std::string warning = "Warning: " + copy +
                                " is not listed: its bytes and those of the copy it keeps differ "
                                "now: one of them was written in a tick its times cannot show\r\n";
    EXPECT_EQ(Count(console, warning), c.written.empty() ? 0 : 1) << console;
    EXPECT_EQ(ReadFile(ext4 / "list.txt"), c.written.empty() ? copy + "\r\n" : "") << console;

    const RunResult purged = RunProgram(ProgramIn(ext4.path(), "", PURGON_PATH, {"list.txt"}));
    EXPECT_EQ(purged.exitCode, 0) << purged.out;
    EXPECT_EQ(ReadFile(keep), c.written == keep ? rewritten : same);
    if (c.written.empty()) {
      EXPECT_FALSE(FileExists(copy));
    } else {
      EXPECT_EQ(ReadFile(copy), c.written == copy ? rewritten : same);
    }
  }
}

// Sets the modification time of path to seconds since the epoch.
void SetModified(const std::string& path, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The copy a delete list keeps does not depend on the order the file system
// lists names in: the same three copies, made in two orders on a tmpfs (whose
// directories list names in an order their creation decides), give the same
// list under every order but /O=first, which keeps the first in the log.
TEST_F(DeleteListTest, TheCopyKeptFollowsTheRuleNotTheOrderOfTheDirectory) {
  TempDir mountPoint;
  ScopedMount tmpfs("tmpfs", mountPoint.path(), "tmpfs", 0, "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "a tmpfs is needed: " << tmpfs.why();
  const std::string same = "the same movie\n";
  // Oldest, newest, shortest and longest are each another copy.
  const struct {
    const char* name;
    long modified;
  } copies[] = {{"a.mp4", 2000000000}, {"a (1).mp4", 2100000000}, {"\xc3\xa9 b.mp4", 1900000000}};
  const std::string trees[] = {mountPoint / "one", mountPoint / "two"};
  for (int k = 0; k < 3; ++k) WriteFile(trees[0] + "/t/" + copies[k].name, same);
  for (int k = 2; k >= 0; --k) WriteFile(trees[1] + "/t/" + copies[k].name, same);
  for (const std::string& tree : trees)
    for (const auto& copy : copies) SetModified(tree + "/t/" + copy.name, copy.modified);

  // The first copy of the group in the log of each tree: the directory's order.
  std::string firstLogged[2];
  const struct {
    const char* order;
    const char* kept;  // "": the first in the log
  } orders[] = {{"", "\xc3\xa9 b.mp4"},
                {"/O=start", "\xc3\xa9 b.mp4"},
                {"/O=oldest", "\xc3\xa9 b.mp4"},
                {"/O=newest", "a (1).mp4"},
                {"/O=shortest", "a.mp4"},
                {"/O=LONGEST", "a (1).mp4"},
                {"/O=first", ""}};
  for (const auto& o : orders) {
    SCOPED_TRACE(*o.order ? o.order : "no /O=");
    for (int t = 0; t < 2; ++t) {
      const std::string list = trees[t] + "/list" + std::to_string(&o - orders) + ".txt";
      std::vector<std::string> args = {"t", "/D=" + list, "/L=log.txt"};
      if (*o.order) args.push_back(o.order);
      const RunResult r = RunProgram(ProgramIn(trees[t], temp.path(), DUPEHUNT_PATH, args));
      const std::string console = StripSpinner(r.console);
      ASSERT_EQ(r.exitCode, 0) << console;
      const std::vector<std::string> log = Lines(ReadFile(trees[t] + "/log.txt"));
      const auto group = std::find(log.begin(), log.end(), " ");
      ASSERT_TRUE(group != log.end() && group + 1 != log.end());
      firstLogged[t] = group[1].substr(trees[t].size() + 3);
      const std::string kept = *o.kept ? o.kept : firstLogged[t];
      std::set<std::string> listed;
      for (const auto& copy : copies)
        if (kept != copy.name) listed.insert(trees[t] + "/t/" + copy.name);
      const std::vector<std::string> lines = Lines(ReadFile(list));
      EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), listed) << console;
      const std::string name = *o.order ? std::string(o.order).substr(3) : "start";
      std::string lower;
      for (char c : name) lower += static_cast<char>(tolower(c));
      EXPECT_TRUE(Contains(console, "(/O=" + lower + ").\r\n")) << console;
    }
  }
  // The two trees list the copies in different orders: the rule, not the
  // order, decided.
  EXPECT_NE(firstLogged[0], firstLogged[1]);
}

// Run by root, a copy that no other user can unlink or rename away (every
// directory on its path root's and writable by nobody else, or sticky with
// its entry root's) is kept before one another user can, whoever owns the
// file, whatever the order would keep; then the order decides. Afterwards
// nobody tries to remove every copy: the content survives in the copy kept.
TEST_F(DeleteListTest, RootKeepsACopyNoOtherUserCanRemove) {
  const OtherUser nobody = OtherUser::Nobody();
  if (!nobody.ready()) GTEST_SKIP() << nobody.why();
  const std::string same = "shared photo\n";
  // A copy: its directory below t (mode, nobody's or root's), whether the
  // file is nobody's, and its age (older first in the order).
  struct Copy {
    const char* dir;
    mode_t mode;
    bool dirNobodys;
    bool fileNobodys;
  };
  const struct {
    const char* what;
    std::vector<Copy> copies;  // oldest first
    size_t kept;
  } cases[] = {
      {"nobody's file in root's directory before root's file in nobody's directory",
       {{"home_nobody", 0755, true, false}, {"srv", 0755, false, true}},
       1},
      {"root's file in a sticky directory before nobody's file there",
       {{"tmp", 01777, false, true}, {"tmp", 01777, false, false}},
       1},
      {"a directory its group may write gives way",
       {{"shared", 0775, false, false}, {"srv", 0755, false, false}},
       1},
      {"a sticky directory without a subdirectory of root's gives way",
       {{"tmp/nobodys", 0755, true, false}, {"srv", 0755, false, false}},
       1},
      {"two files of one root's directory, one of them nobody's, before nobody's directory",
       {{"home_nobody", 0755, true, false},
        {"srv", 0755, false, true},
        {"srv", 0755, false, false}},
       1},
      {"every copy can be removed by nobody: the oldest is kept",
       {{"home_nobody", 0755, true, false}, {"tmp", 01777, false, true}},
       0},
      {"no copy can be removed by nobody: the oldest is kept",
       {{"srv", 0755, false, true}, {"opt", 0755, false, false}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::vector<std::string> paths;
    for (const Copy& copy : c.copies) {
      const std::string path =
          dir / ("t/" + std::string(copy.dir) + "/f" + std::to_string(paths.size()));
      WriteFile(path, same);
      SetModified(path, 1000000000 + static_cast<long>(paths.size()) * 100000000);
      paths.push_back(path);
    }
    ASSERT_EQ(chmod((dir / "t").c_str(), 0755), 0);
    if (FileExists(dir / "t/tmp")) {
      ASSERT_EQ(chmod((dir / "t/tmp").c_str(), 01777), 0);
    }
    for (size_t k = 0; k < paths.size(); ++k) {
      const Copy& copy = c.copies[k];
      const std::string dirPath = dir / ("t/" + std::string(copy.dir));
      ASSERT_EQ(chmod(dirPath.c_str(), copy.mode), 0);
      if (copy.dirNobodys) {
        ASSERT_EQ(chown(dirPath.c_str(), OtherUser::kUid, OtherUser::kGid), 0);
      }
      if (copy.fileNobodys) {
        ASSERT_EQ(chown(paths[k].c_str(), OtherUser::kUid, OtherUser::kGid), 0);
      }
    }
    const RunResult r =
        RunProgram(ProgramIn(dir.path(), temp.path(), DUPEHUNT_PATH, {"t", "/D=list.txt"}));
    const std::string console = StripSpinner(r.console);
    ASSERT_EQ(r.exitCode, 0) << console;
    std::set<std::string> listed(paths.begin(), paths.end());
    listed.erase(paths[c.kept]);
    const std::vector<std::string> lines = Lines(ReadFile(dir / "list.txt"));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), listed) << console;
    EXPECT_TRUE(EndsWith(console, DefaultKeepLine())) << console;
    EXPECT_TRUE(Contains(DefaultKeepLine(), "one no other user can remove")) << console;

    const RunResult purged = RunProgram(ProgramIn(dir.path(), "", PURGON_PATH, {"list.txt"}));
    EXPECT_EQ(purged.exitCode, 0) << purged.out;
    // Nobody removes what he can.
    for (const std::string& path : paths) (void)nobody.Shell("rm -f '" + path + "'");
    if (c.kept == 0 && c.copies[0].dirNobodys) {
      EXPECT_FALSE(FileExists(paths[c.kept])) << "no copy was safe from nobody here";
    } else {
      EXPECT_EQ(ReadFile(paths[c.kept]), same) << "the copy kept survives nobody";
    }
  }
}

// The copies below /K= beyond the one a group keeps count as waste and are
// never listed: a line after the list's figures says so, in bytes and in
// binary units, so that Listed and Waste bytes add up.
TEST_F(DeleteListTest, CopiesKeptBelowKeepDirectoriesAreTold) {
  const std::string big(3 * 1024 * 1024 + 200000, 'k');
  WriteFile(work / "archive/a", big);
  WriteFile(work / "archive/old/a", big);
  WriteFile(work / "photos/a", big);
  WriteFile(work / "photos/b", "small");
  WriteFile(work / "archive/b", "small");
  const RunResult r = Run({"photos", "archive", "/K=archive", "/D=list.txt", "/L=log.txt"});
  const std::string console = StripSpinner(r.console);
  ASSERT_EQ(r.exitCode, 0) << console;
  EXPECT_EQ(Figure(ReadFile(work / "log.txt"), "Waste bytes"),
            static_cast<long long>(2 * big.size() + 5));
  EXPECT_TRUE(Contains(console, "Done.\r\nListed: 2 file(s), 3345733 bytes (3.2 MiB), in " +
                                    (work / "list.txt") +
                                    "\r\nNot listed: 1 more copy below /K=, "
                                    "3345728 bytes (3.2 MiB), counted in Waste bytes.\r\n" +
                                    DefaultKeepLine()))
      << console;
}

}  // namespace
