// The finder against hostile input, seen from outside: names that a delete
// list could not carry, another user's links where the log goes, a tree too
// deep for the stack and the descriptor limit, unreadable files by the
// thousand, and planted temporary names. Each case builds its fixture and
// checks the exit code, the warning, the log's bytes and the files left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testing/other_user.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

constexpr uid_t kNobody = OtherUser::kUid;

// True when the console bytes hold a control byte other than the CR LF line
// ends and the CR of spinner frames.
bool HoldsRawControlByte(const std::string& console) {
  for (size_t i = 0; i < console.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(console[i]);
    if (c == '\r' || (c == '\n' && i > 0 && console[i - 1] == '\r')) continue;
    if ((c >= 1 && c < 32) || c == 127) return true;
  }
  return false;
}

// The comparing log's groups, each a list of paths.
std::vector<std::vector<std::string>> GroupsOf(const std::string& log) {
  std::vector<std::vector<std::string>> groups;
  bool inGroup = false;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find("\r\n", at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 2;
    if (line == " ") {
      groups.emplace_back();
      inGroup = true;
    } else if (line == "Summary:" || line.empty()) {
      inGroup = false;
      if (line == "Summary:" && !groups.empty() && groups.back().empty()) groups.pop_back();
    } else if (inGroup) {
      groups.back().push_back(line);
    }
  }
  return groups;
}

// The groups with their paths sorted: the walk takes entries in the order
// the directory gives them.
std::vector<std::vector<std::string>> SortedGroupsOf(const std::string& log) {
  auto groups = GroupsOf(log);
  for (auto& group : groups) std::sort(group.begin(), group.end());
  return groups;
}

using Groups = std::vector<std::vector<std::string>>;

class SafetyTest : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
    RunOptions options = ProgramIn(Work.path(), Temp.path(), DUPEHUNT_PATH, args, prefix);
    options.timeoutMs = 240000;
    RunResult r = RunProgram(options);
    r.console = StripSpinner(r.console);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.terminalRestored);
    return r;
  }
  std::string W(const std::string& name) const { return Work / name; }

  TempDir Work;
  TempDir Temp;
};

// Names that a delete list would read as another name, and names that would
// reach the terminal as commands: never recorded, one escaped warning each.
TEST_F(SafetyTest, NamesADeleteListCannotCarryArePassedByWithOneEscapedWarning) {
  const std::string content(3000, 'c');
  const struct {
    const char* what;
    std::string name;   // below t/, holding a copy of content
    std::string shown;  // the warning's path after t/
    const char* why;
  } cases[] = {
      {"line feeds that smuggle other lines", "b\n..\nimportant", "b\\n..\\nimportant",
       ": its name holds a control byte"},
      {"a trailing blank, trimmed by the list", "keep ", "keep ", ": its name ends in a blank"},
      {"a Ctrl-Z, which ends the list", "notes.txt\x1a", "notes.txt\\x1A",
       ": its name holds a control byte"},
      {"a window-title sequence", "\x1b]0;owned\x07", "\\x1B]0;owned\\x07",
       ": its name holds a control byte"},
      {"a clear-screen sequence", "x\x1b[2J", "x\\x1B[2J", ": its name holds a control byte"},
      {"a tab and a delete", "a\tb\x7f", "a\\tb\\x7F", ": its name holds a control byte"},
      {"a carriage return", "cr\r", "cr\\r", ": its name holds a control byte"},
      {"a directory with a line feed: not walked", "dir\nx/inner", "dir\\nx",
       ": its name holds a control byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    WriteFile(tree / "t/a", content);
    WriteFile(tree / "t/sub/a2", content);
    WriteFile(tree / ("t/" + c.name), content);
    WriteFile(tree / "t/keep", "unique");
    WriteFile(tree / "t/notes.txt", "unique too");
    RunResult r = Run({tree / "t", "/L=" + W("log.txt")});
    EXPECT_EQ(r.exitCode, 0) << r.console;
    const std::string warning =
        "Warning: skipped " + tree.path() + "/t/" + c.shown + c.why + "\r\n";
    EXPECT_EQ(Count(r.console, warning), 1) << r.console;
    EXPECT_EQ(Count(r.console, "Warning"), 1) << r.console;
    EXPECT_FALSE(HoldsRawControlByte(r.console)) << r.console;
    EXPECT_TRUE(Contains(r.console, "Total: 4 file(s)\r\n")) << r.console;
    const std::string log = ReadFile(W("log.txt"));
    EXPECT_FALSE(HoldsRawControlByte(log));
    EXPECT_EQ(SortedGroupsOf(log), (Groups{{tree / "t/a", tree / "t/sub/a2"}})) << log;
    EXPECT_FALSE(Contains(log, "Warning")) << "warnings stay off the log file";
    EXPECT_EQ(ReadFile(tree / ("t/" + c.name)), content);
    remove(W("log.txt").c_str());
  }
}

TEST_F(SafetyTest, AStartPathWithAControlByteIsShownEscapedAndNotWalked) {
  WriteFile(W("t\x1b[2J/a"), "same");
  WriteFile(W("t\x1b[2J/b"), "same");
  RunResult r = Run({"t\x1b[2J"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Contains(r.console, "Scanning path: t\\x1B[2J\r\n")) << r.console;
  EXPECT_TRUE(Contains(
      r.console, "Warning: skipped " + W("t\\x1B[2J") + ": its name holds a control byte\r\n"))
      << r.console;
  EXPECT_TRUE(Contains(r.console, "Total: 0 file(s)\r\n")) << r.console;
  EXPECT_FALSE(HoldsRawControlByte(r.console)) << r.console;
}

// True when the bytes hold a C1 control byte, raw or in UTF-8: a terminal
// may take either as the start of a command. The fixtures' other high bytes
// (UTF-8 letters) hold none.
bool HoldsC1Byte(const std::string& bytes) {
  for (const char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 && u <= 0x9F) return true;
  }
  return false;
}

// Names holding C1 control bytes are recorded and listed. The terminal is
// shown them escaped, a backslash of such a name doubled; the log and the
// delete list keep their exact bytes.
TEST_F(SafetyTest, C1ControlBytesReachTheTerminalEscapedAndTheLogAndListExact) {
  const std::string content(3000, 'c');
  const struct {
    std::string name;   // below t/
    std::string shown;  // on the terminal
  } copies[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 a\\n", "caf\xC3\xA9 a\\n"},  // no escape: byte for byte
      {"raw\x9b"
       "2J",
       "raw\\x9B2J"},
      {"utf8\xC2\x9b"
       "31m",
       "utf8\\xC2\\x9B31m"},
      {"back\\n\xC2\x85", "back\\\\n\\xC2\\x85"},
  };
  for (const auto& copy : copies) WriteFile(W("t/" + copy.name), content);
  // A directory with a C1 byte and a backslash, holding a name with a
  // control byte: its warning shows both escaped.
  WriteFile(W("t/d\\x\x85/f\x07"), content);
  RunResult r = Run({W("t"), "/L=" + W("log.txt"), "/D=" + W("list.txt"), "/O=first"});
  EXPECT_EQ(r.exitCode, 0) << r.console;
  EXPECT_FALSE(HoldsC1Byte(r.console)) << r.console;
  EXPECT_FALSE(HoldsRawControlByte(r.console)) << r.console;
  EXPECT_EQ(Count(r.console, "Warning"), 1) << r.console;
  EXPECT_TRUE(Contains(r.console, "Warning: skipped " + W("t/d\\\\x\\x85/f\\x07") +
                                      ": its name holds a control byte\r\n"))
      << r.console;
  for (const auto& copy : copies) {
    EXPECT_EQ(Count(r.console, "\r\n" + W("t/" + copy.shown) + "\r\n"), 1) << copy.shown;
  }

  const std::string log = ReadFile(W("log.txt"));
  std::vector<std::string> exact;
  for (const auto& copy : copies) exact.push_back(W("t/" + copy.name));
  std::sort(exact.begin(), exact.end());
  ASSERT_EQ(SortedGroupsOf(log), (Groups{exact})) << log;
  // The list names every copy but the one kept, the first in the log
  // (/O=first).
  std::vector<std::string> listed;
  const std::string list = ReadFile(W("list.txt"));
  for (size_t at = 0, end; (end = list.find("\r\n", at)) != std::string::npos; at = end + 2) {
    listed.push_back(list.substr(at, end - at));
  }
  std::vector<std::string> extra = GroupsOf(log)[0];
  extra.erase(extra.begin());
  EXPECT_EQ(listed, extra);
  for (const auto& copy : copies) EXPECT_EQ(ReadFile(W("t/" + copy.name)), content);
}

// Where the log goes: only through links the caller or root owns, and only
// onto a file, a device, or a pipe the program was given.
TEST_F(SafetyTest, TheLogGoesOnlyWhereTheUserMeantIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  WriteFile(W("t/a"), "same");
  WriteFile(W("t/b"), "same");
  const std::string victim = W("victim");
  const struct {
    const char* what;
    std::function<void()> plant;  // makes W("log")
    int exitCode;
    bool victimAppended;
    std::string reason;  // how the line after a refusal begins
  } cases[] = {
      {"another user's link to a file",
       [&] {
         symlink(victim.c_str(), W("log").c_str());
         lchown(W("log").c_str(), kNobody, kNobody);
       },
       2, false, W("log") + " is another user's symbolic link."},
      {"another user's dangling link",
       [&] {
         remove(victim.c_str());
         symlink(victim.c_str(), W("log").c_str());
         lchown(W("log").c_str(), kNobody, kNobody);
       },
       2, false, W("log") + " is another user's symbolic link."},
      {"my own link to another user's link",
       [&] {
         symlink(W("hop").c_str(), W("log").c_str());
         symlink(victim.c_str(), W("hop").c_str());
         lchown(W("hop").c_str(), kNobody, kNobody);
       },
       2, false, W("hop") + " is another user's symbolic link."},
      {"my own link", [&] { symlink(victim.c_str(), W("log").c_str()); }, 0, true, ""},
      {"a FIFO", [&] { mkfifo(W("log").c_str(), 0666); }, 2, false, ""},
      {"a directory", [&] { MakeDirs(W("log")); }, 2, false, "Is a directory."},
      // The file itself: nobody else may rewrite the log before it is read.
      {"another user's file",
       [&] {
         WriteFile(W("log"), "theirs\n");
         chown(W("log").c_str(), kNobody, kNobody);
         chmod(W("log").c_str(), 0644);
       },
       2, false, "The file belongs to another user."},
      {"my own file that the group may write",
       [&] {
         WriteFile(W("log"), "mine\n");
         chmod(W("log").c_str(), 0664);
       },
       2, false, "The file can be written by other users."},
      {"my own link to my own file that others may write",
       [&] {
         symlink(victim.c_str(), W("log").c_str());
         chmod(victim.c_str(), 0646);
       },
       2, false, "The file can be written by other users."},
      {"my own file that only I may write", [&] { WriteFile(W("log"), "mine\n"); }, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(victim, "# settings\n");
    chmod(victim.c_str(), 0644);
    c.plant();
    const bool hadVictim = FileExists(victim);
    RunResult r = Run({"t", "/L=log"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.console;
    if (c.exitCode == 2) {
      EXPECT_TRUE(Contains(r.console, "Error opening file: log\r\nReason: " + c.reason))
          << r.console;
      EXPECT_TRUE(EndsWith(r.console, "\r\n")) << r.console;
      EXPECT_FALSE(Contains(r.console, "Scanning path")) << r.console;
    }
    if (c.victimAppended) {
      EXPECT_TRUE(Contains(ReadFile(victim), "DUPEHUNT comparing log:"));
    } else if (hadVictim) {
      EXPECT_EQ(ReadFile(victim), "# settings\n");
    } else {
      EXPECT_FALSE(FileExists(victim)) << "created through another user's link";
    }
    remove(W("hop").c_str());
    remove(W("log").c_str());
    rmdir(W("log").c_str());
  }
}

// A list or log is refused before the scan wherever another user could
// swap it for one of their own: a directory on the way that is theirs or
// that others may write without the sticky bit (at any depth, the start
// directory's own for a relative name), or their link on the way. Nothing
// is made there. The same places in the caller's and root's hands are used.
TEST_F(SafetyTest, ListsAndLogsWhereAnotherUserCanReachAreRefusedBeforeTheScan) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory or link to another user";
  WriteFile(W("t/a"), "same");
  WriteFile(W("t/b"), "same");
  const struct {
    const char* what;
    std::function<void(const std::string& base)> plant;
    std::string cwd;     // below base; empty: the test's work directory
    std::string name;    // the file, below base unless cwd is given
    std::string looked;  // the directory where nothing may appear, below base
    bool refused;
    std::string reason;  // the line after the refusal, "@" standing for base
  } cases[] = {
      {"a world-writable directory on the way",
       [](const std::string& base) {
         MakeDirs(base + "/shared/victim");
         chmod((base + "/shared").c_str(), 0777);
       },
       "", "shared/victim/file.txt", "shared/victim", true,
       "The directory @/shared can be written by other users."},
      {"a start directory inside a world-writable one",
       [](const std::string& base) {
         MakeDirs(base + "/shared/victim");
         chmod((base + "/shared").c_str(), 0777);
       },
       "shared/victim", "file.txt", "shared/victim", true,
       "The directory @/shared can be written by other users."},
      {"that start directory named through /proc/self/cwd",
       [](const std::string& base) {
         MakeDirs(base + "/shared/victim");
         chmod((base + "/shared").c_str(), 0777);
       },
       "shared/victim", "/proc/self/cwd/file.txt", "shared/victim", true,
       "The directory @/shared can be written by other users."},
      {"another user's directory two levels up",
       [](const std::string& base) {
         MakeDirs(base + "/theirs/mine");
         chown((base + "/theirs").c_str(), kNobody, kNobody);
       },
       "", "theirs/mine/file.txt", "theirs/mine", true,
       "The directory @/theirs belongs to another user."},
      {"another user's link one level up in a sticky directory",
       [](const std::string& base) {
         MakeDirs(base + "/sticky");
         chmod((base + "/sticky").c_str(), 01777);
         MakeDirs(base + "/elsewhere");
         symlink("../elsewhere", (base + "/sticky/victim").c_str());
         lchown((base + "/sticky/victim").c_str(), kNobody, kNobody);
       },
       "", "sticky/victim/file.txt", "elsewhere", true,
       "@/sticky/victim is another user's symbolic link."},
      {"root's link in a sticky directory",
       [](const std::string& base) {
         MakeDirs(base + "/sticky");
         chmod((base + "/sticky").c_str(), 01777);
         MakeDirs(base + "/elsewhere");
         symlink("../elsewhere", (base + "/sticky/victim").c_str());
       },
       "", "sticky/victim/file.txt", "elsewhere", false, ""},
      {"the caller's directory in a sticky one",
       [](const std::string& base) {
         MakeDirs(base + "/sticky/mine");
         chmod((base + "/sticky").c_str(), 01777);
       },
       "", "sticky/mine/file.txt", "sticky/mine", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* option : {"/D=", "/L="}) {
      SCOPED_TRACE(std::string(c.what) + ", " + option);
      const std::string base = W("case" + std::to_string(++n));
      MakeDirs(base);
      c.plant(base);
      const std::string name = c.cwd.empty() ? base + "/" + c.name : c.name;
      const RunResult r =
          RunProgram(ProgramIn(c.cwd.empty() ? Work.path() : base + "/" + c.cwd, Temp.path(),
                               DUPEHUNT_PATH, {W("t"), option + name}));
      const std::string console = StripSpinner(r.console);
      if (c.refused) {
        EXPECT_EQ(r.exitCode, 2) << console;
        std::string reason = c.reason;
        for (size_t at; (at = reason.find('@')) != std::string::npos;) reason.replace(at, 1, base);
        EXPECT_TRUE(
            EndsWith(console, "Error opening file: " + name + "\r\nReason: " + reason + "\r\n"))
            << console;
        EXPECT_FALSE(Contains(console, "Scanning path")) << console;
        EXPECT_EQ(ListDir(base + "/" + c.looked), std::vector<std::string>());
      } else {
        EXPECT_EQ(r.exitCode, 0) << console;
        EXPECT_EQ(ListDir(base + "/" + c.looked), std::vector<std::string>{"file.txt"});
      }
      EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
    }
  }
}

TEST_F(SafetyTest, DevicesAndTheGivenStandardOutputStillTakeTheLog) {
  WriteFile(W("t/a"), "same");
  WriteFile(W("t/b"), "same");
  RunResult toNull = Run({"t", "/L=/dev/null"});
  EXPECT_EQ(toNull.exitCode, 0) << toNull.console;
  EXPECT_TRUE(EndsWith(toNull.console, "Done.\r\n"));
  // Standard output is a pipe here: the one the program was given.
  RunResult toOut = Run({"t", "/L=/dev/stdout"});
  EXPECT_EQ(toOut.exitCode, 0) << toOut.console;
  EXPECT_TRUE(Contains(toOut.out, "\r\nDUPEHUNT comparing log:\r\n \r\n")) << toOut.out;
  EXPECT_EQ(SortedGroupsOf(toOut.out), (Groups{{W("t/a"), W("t/b")}})) << toOut.out;
}

// Deletes a chain of directories named "d" below top whatever its depth:
// each step moves the grandchild up, so no path grows long.
void RemoveDeepChain(const std::string& top) {
  const std::string child = top + "/d";
  const std::string grandchild = child + "/d";
  const std::string moved = top + "/m";
  while (rename(grandchild.c_str(), moved.c_str()) == 0) {
    rmdir(child.c_str());
    rename(moved.c_str(), child.c_str());
  }
}

TEST_F(SafetyTest, ATreeDeeperThanTheStackAndTheDescriptorLimitIsWalkedWhole) {
  // 100,000 levels: its files' paths are about 200,000 bytes long, far
  // beyond PATH_MAX.
  const int kLevels = 100000;
  int fd = open(W("deep").c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    MakeDirs(W("deep"));
    fd = open(W("deep").c_str(), O_RDONLY | O_DIRECTORY);
  }
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kLevels; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0) << level;
    fd = next;
  }
  for (const char* name : {"x", "y"}) {
    const int file = openat(fd, name, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "deep copy", 9), 9);
    close(file);
  }
  close(fd);
  WriteFile(W("deep/top"), "deep copy");

  RunResult r = Run({"deep", "/L=" + W("log.txt")},
                    {"/bin/sh", "-c", "ulimit -n 1024 && ulimit -s 8192 && exec \"$0\" \"$@\""});
  RemoveDeepChain(W("deep"));
  EXPECT_EQ(r.exitCode, 0) << r.console.substr(0, 300);
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(Contains(r.console, "Total: 3 file(s)\r\n"));
  EXPECT_FALSE(Contains(r.console, "Warning"));
  EXPECT_TRUE(EndsWith(r.console, "Done.\r\n"));
  std::string bottom = W("deep");
  for (int level = 0; level < kLevels; ++level) bottom += "/d";
  // Compared without printing: the paths are 200,000 bytes long.
  const Groups groups = SortedGroupsOf(ReadFile(W("log.txt")));
  EXPECT_TRUE(groups == (Groups{{bottom + "/x", bottom + "/y", W("deep/top")}}))
      << groups.size() << " groups";
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
}

TEST_F(SafetyTest, ATreeDeeperThanTheOpenFileLimitIsWalkedWhole) {
  // 70 levels under a hard limit of 40 handles: more levels than handles.
  std::string bottom = W("t");
  for (int level = 0; level < 70; ++level) bottom += "/d";
  WriteFile(bottom + "/x", "deep copy");
  WriteFile(W("t/top"), "deep copy");
  RunResult r = Run({"t", "/L=" + W("log.txt")},
                    {"/bin/sh", "-c", "ulimit -Sn 40 && ulimit -Hn 40 && exec \"$0\" \"$@\""});
  EXPECT_EQ(r.exitCode, 0) << r.console;
  EXPECT_TRUE(Contains(r.console, "Total: 2 file(s)\r\n")) << r.console;
  EXPECT_FALSE(Contains(r.console, "Warning")) << r.console;
  EXPECT_TRUE(EndsWith(r.console, "Done.\r\n"));
  EXPECT_EQ(SortedGroupsOf(ReadFile(W("log.txt"))), (Groups{{bottom + "/x", W("t/top")}}));
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
}

// An overlay and its layers reached by one run: each file is found once,
// through the overlay, whatever the order of the start paths; a layer is
// passed by with a warning. A layer reached without its overlay is walked.
TEST_F(SafetyTest, ALayerOfAnOverlayTheRunReachesIsPassedBy) {
  // Two lower layers, named with a blank and a colon (escaped in the mount
  // table and in the overlay's options), and an empty upper one.
  WriteFile(W("o/low er/f"), "in the first layer\n");
  WriteFile(W("o/l:2/g"), "in the second layer\n");
  MakeDirs(W("o/low er/sub"));
  MakeDirs(W("o/upper"));
  MakeDirs(W("o/work"));
  MakeDirs(W("o/merged"));
  WriteFile(W("copies/f"), "in the first layer\n");
  WriteFile(W("copies/g"), "in the second layer\n");
  ScopedMount overlay("overlay", W("o/merged"), "overlay", 0,
                      "lowerdir=" + W("o/low er") + ":" + W("o/l\\:2") +
                          ",upperdir=" + W("o/upper") + ",workdir=" + W("o/work"));
  if (!overlay.mounted()) GTEST_SKIP() << overlay.why();
  const auto skipped = [this](const std::string& layer) {
    return "Warning: skipped " + W(layer) + ": a layer of the overlay " + W("o/merged") + "\r\n";
  };
  const Groups throughTheOverlay = {{W("copies/f"), W("o/merged/f")},
                                    {W("copies/g"), W("o/merged/g")}};
  const struct {
    const char* what;
    std::vector<std::string> starts;
    std::vector<std::string> warnings;
    int files;
    Groups groups;  // each sorted, in sorted order
  } cases[] = {
      {"the overlay first",
       {"o/merged", "o/low er", "o/l:2", "copies"},
       {skipped("o/low er"), skipped("o/l:2")},
       4,
       throughTheOverlay},
      {"the layers first",
       {"o/l:2", "copies", "o/low er", "o/merged"},
       {skipped("o/low er"), skipped("o/l:2")},
       4,
       throughTheOverlay},
      {"one tree holding the overlay and every layer",
       {"o", "copies"},
       {skipped("o/low er"), skipped("o/l:2"), skipped("o/upper")},
       4,
       throughTheOverlay},
      {"a start path inside a layer",
       {"o/merged", "o/low er/sub", "copies"},
       {"Warning: skipped " + W("o/low er/sub") + ": inside a layer of the overlay " +
        W("o/merged") + "\r\n"},
       4,
       throughTheOverlay},
      {"a layer without its overlay is walked",
       {"o/low er", "copies"},
       {},
       3,
       {{W("copies/f"), W("o/low er/f")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    std::vector<std::string> args = c.starts;
    args.push_back("/L=" + (out / "log.txt"));
    args.push_back("/D=" + (out / "list.txt"));
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.console;
    for (const std::string& warning : c.warnings)
      EXPECT_EQ(Count(r.console, warning), 1) << r.console;
    EXPECT_EQ(Count(r.console, "Warning"), static_cast<int>(c.warnings.size())) << r.console;
    EXPECT_TRUE(Contains(r.console, "Total: " + std::to_string(c.files) + " file(s)\r\n"))
        << r.console;
    Groups groups = SortedGroupsOf(ReadFile(out / "log.txt"));
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, c.groups);
    // One copy of each group listed, its first one kept.
    EXPECT_EQ(Count(ReadFile(out / "list.txt"), "\r\n"), static_cast<int>(groups.size()));
  }
  EXPECT_EQ(ReadFile(W("o/low er/f")), "in the first layer\n");
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
}

// A subdirectory of a layer mounted elsewhere shows the layer's own files:
// it is passed by like the layer, so no group holds a file and its view
// through the overlay, and deleting what is listed loses nothing.
TEST_F(SafetyTest, ABindMountOfALayersSubdirectoryIsPassedByWithTheLayer) {
  WriteFile(W("o/lower/sub/f"), "only in the layer\n");
  MakeDirs(W("o/upper"));
  MakeDirs(W("o/work"));
  MakeDirs(W("o/merged"));
  MakeDirs(W("sub-bind"));
  ScopedMount overlay(
      "overlay", W("o/merged"), "overlay", 0,
      "lowerdir=" + W("o/lower") + ",upperdir=" + W("o/upper") + ",workdir=" + W("o/work"));
  if (!overlay.mounted()) GTEST_SKIP() << overlay.why();
  ScopedMount bind(W("o/lower/sub"), W("sub-bind"), nullptr, MS_BIND);
  if (!bind.mounted()) GTEST_SKIP() << bind.why();
  const std::vector<std::string> orders[] = {{"o/merged", "sub-bind"}, {"sub-bind", "o/merged"}};
  for (const std::vector<std::string>& starts : orders) {
    SCOPED_TRACE(starts.front() + " first");
    TempDir out;
    std::vector<std::string> args = starts;
    args.push_back("/D=" + (out / "list.txt"));
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.console;
    EXPECT_EQ(Count(r.console, "Warning: skipped " + W("sub-bind") + ": a layer of the overlay " +
                                   W("o/merged") + "\r\n"),
              1)
        << r.console;
    EXPECT_TRUE(Contains(r.console, "Total: 1 file(s)\r\n")) << r.console;
    EXPECT_EQ(ReadFile(out / "list.txt"), "");
  }
  EXPECT_EQ(ReadFile(W("o/lower/sub/f")), "only in the layer\n");
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
}

TEST_F(SafetyTest, ThousandsOfUnreadableFilesOfOneSizeGiveOneWarningEach) {
  // As another user, so that files without permissions cannot be read.
  const OtherUser nobody = OtherUser::Nobody();
  if (!nobody.ready()) GTEST_SKIP() << nobody.why();
  chmod(Work.path().c_str(), 01777);  // sticky: a log is not kept where others may rename it
  chmod(Temp.path().c_str(), 0777);
  const int kUnreadable = 2000;
  const std::string content(100, 'u');
  MakeDirs(W("t"));
  chmod(W("t").c_str(), 0755);
  for (int i = 0; i < kUnreadable; ++i) {
    const std::string path = W("t/u" + std::to_string(i));
    WriteFile(path, content);
    chmod(path.c_str(), 0);
  }
  WriteFile(W("t/a"), content);
  WriteFile(W("t/b"), content);
  chmod(W("t/a").c_str(), 0644);
  chmod(W("t/b").c_str(), 0644);
  RunResult r = Run({"t", "/L=" + W("log.txt")}, nobody.prefix());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Count(r.console, "Warning: unable to open "), kUnreadable);
  EXPECT_EQ(Count(r.console, "Warning"), kUnreadable);
  for (int i : {0, 999, 1999}) {
    EXPECT_EQ(Count(r.console, "Warning: unable to open " + W("t/u" + std::to_string(i)) + "\r\n"),
              1);
  }
  EXPECT_EQ(SortedGroupsOf(ReadFile(W("log.txt"))), (Groups{{W("t/a"), W("t/b")}}));
  EXPECT_TRUE(EndsWith(r.console, "Done.\r\n"));
}

TEST_F(SafetyTest, ATemporaryDirectoryFullOfPlantedNamesStillGivesTheRunAFile) {
  for (int i = 1; i <= 1200; ++i) WriteFile(Temp / ("~ZORB" + std::to_string(i)), "planted");
  WriteFile(W("t/a"), "same");
  WriteFile(W("t/b"), "same");
  RunResult r = Run({"t", "/L=" + W("log.txt")});
  EXPECT_EQ(r.exitCode, 0) << r.console;
  EXPECT_EQ(SortedGroupsOf(ReadFile(W("log.txt"))), (Groups{{W("t/a"), W("t/b")}}));
  EXPECT_TRUE(EndsWith(r.console, "Done.\r\n"));
  EXPECT_EQ(ListDir(Temp.path()).size(), 1200u) << "the run's own file is gone, the planted stay";
  EXPECT_EQ(ReadFile(Temp / "~ZORB1"), "planted");
}

TEST_F(SafetyTest, ATemporaryDirectoryTheCallerCannotWriteFallsBackWhateverNamesItHolds) {
  const OtherUser nobody = OtherUser::Nobody();
  if (!nobody.ready()) GTEST_SKIP() << nobody.why();
  chmod(Work.path().c_str(), 01777);
  chmod(Temp.path().c_str(), 0777);  // TMPDIR: the fallback
  WriteFile(W("t/a"), "same");
  WriteFile(W("t/b"), "same");
  const struct {
    const char* what;
    std::vector<std::string> held;  // names in the closed directory
  } cases[] = {
      {"empty", {}},
      {"holding the first name", {"~ZORB1"}},
      {"holding the first names", {"~ZORB1", "~ZORB2", "~ZORB3"}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string closed = W("closed" + std::to_string(++run));
    MakeDirs(closed);
    chmod(closed.c_str(), 0755);  // root's: nobody cannot write in it
    for (const std::string& name : c.held) WriteFile(closed + "/" + name, "planted");
    RunOptions options = ProgramIn(Work.path(), Temp.path(), DUPEHUNT_PATH,
                                   {"t", "/L=" + W("log" + std::to_string(run))}, nobody.prefix());
    options.env.push_back({"TEMP", closed});
    options.env.push_back({"TMP", ""});
    RunResult r = RunProgram(options);
    r.console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 0) << r.console;
    EXPECT_EQ(Count(r.console, "Unable to open temp file"), 0);
    EXPECT_TRUE(EndsWith(r.console, "Done.\r\n"));
    EXPECT_EQ(SortedGroupsOf(ReadFile(W("log" + std::to_string(run)))),
              (Groups{{W("t/a"), W("t/b")}}));
    EXPECT_EQ(ListDir(closed), c.held);
    EXPECT_TRUE(ListDir(Temp.path()).empty()) << "the fallback's file is removed at the end";
  }
}

TEST_F(SafetyTest, AVirtualFileSystemOfShortReadsIsWalkedToTheEnd) {
  if (access("/sys/module", R_OK) != 0) GTEST_SKIP() << "no /sys/module here";
  RunResult r = Run({"/sys/module"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(EndsWith(r.console, "Done.\r\n")) << r.console.substr(0, 2000);
  // No file is warned about twice.
  size_t at = 0;
  std::vector<std::string> warnings;
  while ((at = r.console.find("Warning: ", at)) != std::string::npos) {
    const size_t end = r.console.find("\r\n", at);
    warnings.push_back(r.console.substr(at, end - at));
    at = end;
  }
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(std::adjacent_find(warnings.begin(), warnings.end()), warnings.end());
}

}  // namespace
