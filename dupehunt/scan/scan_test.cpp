// The walk seen from outside: the finder run in a pseudo-terminal on real
// trees, its total, spinner, ESC and temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/other_user.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The spinner's frame characters in console bytes, in order: a frame is
// one of "|/-\\" and a carriage return that no line feed follows.
std::string SpinnerFrames(const std::string& console) {
  std::string frames;
  for (size_t i = 0; i + 1 < console.size(); ++i) {
    if (console[i + 1] == '\r' && (i + 2 == console.size() || console[i + 2] != '\n') &&
        std::string("|/-\\").find(console[i]) != std::string::npos) {
      frames += console[i];
      ++i;
    }
  }
  return frames;
}

// Runs in a fresh work directory (the trees) with its own temporary directory.
class ScanTest : public ::testing::Test {
 protected:
  // Runs the finder with args in cwd, after the words of prefix when given.
  RunResult RunIn(const std::string& cwd, const std::vector<std::string>& args,
                  std::vector<TerminalAction> actions = {},
                  const std::vector<std::string>& prefix = {}) {
    RunOptions options = ProgramIn(cwd, Temp.path(), DUPEHUNT_PATH, args, prefix);
    options.actions = std::move(actions);
    return RunProgram(options);
  }

  RunResult Run(const std::vector<std::string>& args, std::vector<TerminalAction> actions = {},
                const std::vector<std::string>& prefix = {}) {
    return RunIn(Work.path(), args, std::move(actions), prefix);
  }

  std::string W(const std::string& relative) const { return Work / relative; }

  TempDir Work;
  TempDir Temp;
};

std::string Total(uint32_t files) { return "Total: " + std::to_string(files) + " file(s)\r\n"; }

TEST_F(ScanTest, TotalCountsEveryDistinctFileOnce) {
  // t/a and t/sub/b.
  const auto fileAndSubFile = [](const std::string& t) {
    WriteFile(t + "/a", "1");
    WriteFile(t + "/sub/b", "2");
  };
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;  // builds the tree under its root
    std::vector<std::string> starts;               // relative to the work directory
    uint32_t files;
  } cases[] = {
      {"dot directories skipped, dot and empty files recorded",
       [](const std::string& t) {
         WriteFile(t + "/plain", "abc");
         WriteFile(t + "/.dotfile", "abc");
         WriteFile(t + "/empty", "");
         WriteFile(t + "/sub/inner", "abcd");
         WriteFile(t + "/.git/objects/x", "abc");
         WriteFile(t + "/sub/.cache/y", "abc");
       },
       {"t"},
       4},
      {"/H=on: dot directories walked too, . and .. never",
       [](const std::string& t) {
         WriteFile(t + "/plain", "abc");
         WriteFile(t + "/.dotfile", "abc");
         WriteFile(t + "/.git/objects/x", "abc");
         WriteFile(t + "/sub/.cache/y", "abc");
         WriteFile(t + "/sub/.cache/.thumbs/z", "abc");
       },
       {"t", "/H=on"},
       5},
      {"/h=OFF: dot directories skipped", fileAndSubFile, {"t", "/h=OFF"}, 2},
      {"links, a link loop and a FIFO neither counted nor followed",
       [](const std::string& t) {
         WriteFile(t + "/real", "abc");
         symlink("real", (t + "/to-file").c_str());
         symlink(".", (t + "/loop").c_str());
         symlink(t.c_str(), (t + "/to-root").c_str());
         symlink("nowhere", (t + "/dangling").c_str());
         mkfifo((t + "/fifo").c_str(), 0600);
       },
       {"t"},
       1},
      {"a start path given twice", fileAndSubFile, {"t", "t"}, 2},
      {"a start path inside another, inner first",
       [](const std::string& t) {
         WriteFile(t + "/a", "1");
         WriteFile(t + "/sub/b", "2");
         WriteFile(t + "/sub/deep/c", "3");
       },
       {"t/sub", "t"},
       3},
      {"a start path inside another, outer first", fileAndSubFile, {"t", "t/sub"}, 2},
      {"a hard-linked file",
       [](const std::string& t) {
         WriteFile(t + "/one/original", "same");
         MakeDirs(t + "/two");
         link((t + "/one/original").c_str(), (t + "/two/linked").c_str());
       },
       {"t"},
       1},
      {"a sparse file of 5 GiB",
       [](const std::string& t) {
         WriteFile(t + "/sparse", "");
         truncate((t + "/sparse").c_str(), 5ll << 30);
       },
       {"t"},
       1},
      {"an empty start directory", [](const std::string& t) { MakeDirs(t); }, {"t"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir work;
    c.make(work / "t");
    RunResult r = RunIn(work.path(), c.starts);
    const std::string console = StripSpinner(r.console);
    EXPECT_NE(console.find("Hit <ESC> to abort.\r\n"), std::string::npos) << console;
    EXPECT_NE(console.find(Total(c.files)), std::string::npos) << console;
    EXPECT_TRUE(EndsWith(console, "Done.\r\n")) << console;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>()) << "temporary file left behind";
  }
}

// A directory that cannot be read, or can be listed but not entered (its
// names seen, nothing of its files), is passed by with a warning, never in
// silence; the rest of the tree is walked.
TEST_F(ScanTest, UnreadableDirectoryIsPassedByWithAWarning) {
  // Root reads and enters every directory: the finder runs as an ordinary
  // user then, who owns the tree.
  const OtherUser user = OtherUser::Unprivileged();
  if (!user.ready()) GTEST_SKIP() << user.why();
  const struct {
    const char* what;
    mode_t mode;
    const char* warning;
  } cases[] = {
      {"no permission at all", 0, "Warning: unable to open the directory "},
      {"listed but not entered (0444)", 0444, "Warning: unable to read the whole directory "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    const std::string t = work / "t";
    WriteFile(t + "/seen", "1");
    WriteFile(t + "/open/also-seen", "22");
    for (const char* name : {"never-seen", "never-seen-2", "never-seen-3"})
      WriteFile(t + "/closed/" + name, "333");
    if (!user.self()) {
      ASSERT_TRUE(Shell("chown -R " + std::to_string(OtherUser::kUid) + ":" +
                        std::to_string(OtherUser::kGid) + " '" + t + "'"));
      ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
      chmod(Temp.path().c_str(), 0777);
    }
    ASSERT_EQ(chmod((t + "/closed").c_str(), c.mode), 0);
    RunOptions options = ProgramIn(work.path(), Temp.path(), DUPEHUNT_PATH, {"t"}, user.prefix());
    const RunResult r = RunProgram(options);
    chmod((t + "/closed").c_str(), 0755);
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(Count(console, c.warning + t + "/closed\r\n"), 1) << console;
    EXPECT_EQ(Count(console, "Warning: "), 1) << console;
    EXPECT_NE(console.find(Total(2)), std::string::npos) << console;
    EXPECT_EQ(console.find("never-seen"), std::string::npos) << console;
    EXPECT_TRUE(EndsWith(console, "Done.\r\n")) << console;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>());
    EXPECT_EQ(ReadFile(t + "/closed/never-seen"), "333");
  }
}

TEST_F(ScanTest, EscStopsTheRunBeforeAnyEntryAndRemovesTheTempFile) {
  WriteFile(W("first/a"), "same");
  WriteFile(W("first/b"), "same");
  WriteFile(W("second/c"), "same");
  // Typed at once (ahead of the start), ESC waits for the first key poll:
  // the first directory.
  TerminalAction esc;
  esc.type = "\x1b";
  RunResult r = Run({"first", "second"}, {esc});
  const std::string console = StripSpinner(r.console);
  EXPECT_TRUE(EndsWith(console, "Scanning path: first\r\nAborted by user!\r\n")) << console;
  EXPECT_EQ(CountOf(console, "Scanning path: "), 1u) << console;
  EXPECT_EQ(console.find("Total: "), std::string::npos) << console;
  EXPECT_EQ(SpinnerFrames(r.console), "|");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.terminalRestored);
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>()) << "temporary file left behind";
}

TEST_F(ScanTest, SpinnerTurnsAtTheFirstAndEveryFourthDirectoryAcrossStartPaths) {
  struct Case {
    int first, second;   // directories under each start path, the start included
    const char* frames;  // one frame at directories 1, 5, 9, 13, ...
  } cases[] = {
      {1, 1, "|"},       // 2 directories
      {3, 1, "|"},       // 4
      {4, 1, "|/"},      // 5
      {2, 6, "|/"},      // 8
      {5, 4, "|/-"},     // 9
      {7, 6, "|/-\\"},   // 13
      {9, 8, "|/-\\|"},  // 17
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second) + " directories");
    TempDir work;
    // No files: nothing is compared, so every frame comes from the walk.
    MakeDirs(work / "one");
    MakeDirs(work / "two");
    for (int i = 1; i < c.first; ++i) MakeDirs(work / ("one/d" + std::to_string(i)));
    for (int i = 1; i < c.second; ++i) MakeDirs(work / ("two/d" + std::to_string(i)));
    RunResult r = RunIn(work.path(), {"one", "two"});
    ASSERT_NE(r.console.find(Total(0)), std::string::npos) << r.console;
    EXPECT_EQ(SpinnerFrames(r.console), c.frames);
  }
}

// A tree of many directories at several depths with copies spread across
// them: 30 directories of 5 subdirectories of 2 more, a pair of copies in
// each of the first.
void MakeManyDirectories(const std::string& t) {
  for (int i = 0; i < 30; ++i) {
    const std::string a = t + "/a" + std::to_string(i);
    for (int j = 0; j < 5; ++j) {
      const std::string b = a + "/b" + std::to_string(j);
      WriteFile(b + "/x/copy", "copy " + std::to_string(i % 7));
      WriteFile(b + "/y/other", "other " + std::to_string(j));
    }
    WriteFile(a + "/same", std::string(static_cast<size_t>(100 + i % 3), 's'));
  }
}

TEST_F(ScanTest, DirectoriesReadAheadGiveTheSameLogAndListAsOneReader) {
  MakeManyDirectories(W("t"));
  std::string logs[2], lists[2];
  const char* readers[] = {"1", "4"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(readers[k]);
    const std::string log = W(std::string("log") + readers[k] + ".txt");
    const std::string list = W(std::string("list") + readers[k] + ".txt");
    RunOptions options =
        ProgramIn(Work.path(), Temp.path(), DUPEHUNT_PATH, {"t", "/L=" + log, "/D=" + list});
    options.env.push_back({"DUPEHUNT_READERS", readers[k]});
    RunResult r = RunProgram(options);
    EXPECT_EQ(r.exitCode, 0) << r.console;
    EXPECT_NE(StripSpinner(r.console).find(Total(330)), std::string::npos) << r.console;
    logs[k] = ReadFile(log);
    lists[k] = ReadFile(list);
  }
  EXPECT_NE(logs[0].find("Duplicated files"), std::string::npos) << logs[0];
  EXPECT_FALSE(lists[0].empty());
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_EQ(lists[1], lists[0]);
}

TEST_F(ScanTest, EscInAWalkThatReadsAheadStopsItAtOnceAndRemovesTheTempFile) {
  MakeManyDirectories(W("t"));
  // Typed ahead: each directory begun takes one key, so ESC is taken at the
  // tenth, with the directories after it being read ahead.
  TerminalAction keys;
  keys.type = "abcdefghi\x1b";
  RunOptions options = ProgramIn(Work.path(), Temp.path(), DUPEHUNT_PATH, {"t"});
  options.env.push_back({"DUPEHUNT_READERS", "4"});
  options.actions = {keys};
  RunResult r = RunProgram(options);
  const std::string console = StripSpinner(r.console);
  EXPECT_TRUE(EndsWith(console, "Scanning path: t\r\nAborted by user!\r\n")) << console;
  EXPECT_EQ(console.find("Total: "), std::string::npos) << console;
  // Frames at directories 1, 5 and 9: none begun after the tenth.
  EXPECT_EQ(SpinnerFrames(r.console), "|/-");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.terminalRestored);
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>()) << "temporary file left behind";
}

}  // namespace
