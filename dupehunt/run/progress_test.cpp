// The progress line beside the spinner, seen on a pseudo-terminal: its
// counts grow during the walk and the comparison, it is cleared before every
// other line (which keep their bytes), it never reaches the log, and ESC
// still stops the run. The run is held at chosen calls by the
// fault-injecting build, so that the line's time (a tenth of a second) comes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

const std::string kBanner =
    "DUPEHUNT 1.0 - finds files with identical contents, byte by byte\r\n"
    "Written by the dupehunt developers; free to use, copy and share.\r\n";

// Releases each hold of the run a quarter of a second after the run says it
// waits there (its ready file), so that the progress line's time has come
// when the run goes on.
class Holds {
 public:
  Holds(const TempDir& dir, int count) {
    for (int k = 0; k < count; ++k) {
      Ready.push_back(dir / ("ready" + std::to_string(k)));
      Go.push_back(dir / ("go" + std::to_string(k)));
    }
    Releaser = std::thread([this] {
      std::vector<bool> released(Go.size(), false);
      for (int i = 0; i < 6000 && !Stop; ++i) {
        bool all = true;
        for (size_t k = 0; k < Go.size(); ++k) {
          if (!released[k] && access(Ready[k].c_str(), F_OK) == 0) {
            usleep(250000);
            WriteFile(Go[k], "");
            released[k] = true;
          }
          all = all && released[k];
        }
        if (all) return;
        usleep(10000);
      }
    });
  }
  ~Holds() {
    Stop = true;
    Releaser.join();
  }
  // The fault rule that holds op on the first call that matches.
  std::string Rule(int k, const std::string& op, const std::string& match) const {
    return op + ":match=" + match + ":times=1:await=" + Go[k] + ":ready=" + Ready[k];
  }

 private:
  std::vector<std::string> Ready, Go;
  std::atomic<bool> Stop{false};
  std::thread Releaser;
};

// Console bytes without the fault layer's own notes.
std::string WithoutFaultNotes(std::string console) {
  const std::string note = "[fault: waiting]\n";
  for (size_t at; (at = console.find(note)) != std::string::npos;) console.erase(at, note.size());
  return console;
}

// The progress line's texts in console bytes that hold part.
std::vector<std::string> TextsHolding(const std::string& console, const std::string& part) {
  std::vector<std::string> texts;
  for (const std::string& text : ProgressTexts(console))
    if (Contains(text, part)) texts.push_back(text);
  return texts;
}

// The first number in text after skipping skip numbers; -1 when none.
long long Number(const std::string& text, int skip = 0) {
  size_t at = 0;
  for (int k = 0;; ++k) {
    at = text.find_first_of("0123456789", at);
    if (at == std::string::npos) return -1;
    if (k == skip) return std::atoll(text.c_str() + at);
    at = text.find_first_not_of("0123456789", at);
  }
}

class ProgressTest : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, const std::string& faults,
                std::vector<TerminalAction> actions = {}) {
    RunOptions options = ProgramIn(work.path(), temp.path(), DUPEHUNT_FAULTY_PATH, args);
    AddFaults(&options, faults);
    options.env.push_back({"DUPEHUNT_READERS", "1"});
    options.cookedInput = true;
    options.actions = std::move(actions);
    return RunProgram(options);
  }

  TempDir work, temp, flags;
};

// 40 directories of 5 files each, every file unlike the others.
void MakeWideTree(const std::string& t) {
  for (int d = 0; d < 40; ++d) {
    const std::string dir = t + "/d" + std::to_string(10 + d);
    for (int f = 0; f < 5; ++f) WriteFile(dir + "/f" + std::to_string(f), dir + std::to_string(f));
  }
}

TEST_F(ProgressTest, WithoutATerminalNoProgressLineReachesStandardError) {
  MakeWideTree(work / "t");
  Holds holds(flags, 1);
  RunOptions options = ProgramIn(work.path(), temp.path(), DUPEHUNT_FAULTY_PATH, {"t"});
  AddFaults(&options, holds.Rule(0, "dir-open", "d20"));
  options.env.push_back({"DUPEHUNT_READERS", "1"});
  options.terminal = false;
  const RunResult r = RunProgram(options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string err = WithoutFaultNotes(r.err);
  const std::string head =
      kBanner + "Hit <ESC> to abort.\r\nScanning path: t\r\nTotal: 200 file(s)\r\n";
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  // Neither a frame nor a progress line: every CR ends a line.
  for (size_t cr = err.find('\r'); cr != std::string::npos; cr = err.find('\r', cr + 1))
    EXPECT_EQ(err.substr(cr, 2), "\r\n") << "at byte " << cr << " of " << err;
}

TEST_F(ProgressTest, TheWalkShowsTheFilesAndDirectoriesFoundAndTheLinesKeepTheirBytes) {
  MakeWideTree(work / "t");
  Holds holds(flags, 2);
  const RunResult r = Run({"t", "/L=log.txt"}, holds.Rule(0, "dir-open", "d20") + ";" +
                                                   holds.Rule(1, "dir-open", "d40"));
  ASSERT_EQ(r.exitCode, 0) << r.console;
  const std::string console = WithoutFaultNotes(r.console);
  const std::vector<std::string> walk = TextsHolding(console, " directories");
  ASSERT_GE(walk.size(), 2u) << console;
  // Counts that grow: files, then directories.
  for (size_t k = 1; k < walk.size(); ++k) {
    EXPECT_LE(Number(walk[k - 1]), Number(walk[k])) << walk[k - 1] << " / " << walk[k];
    EXPECT_LE(Number(walk[k - 1], 1), Number(walk[k], 1)) << walk[k - 1] << " / " << walk[k];
  }
  EXPECT_LT(Number(walk.front(), 1), Number(walk.back(), 1));
  // Every other line keeps its bytes: the console without the spinner and
  // its line is that of a run without them, and the line is cleared
  // (spaces, then a carriage return) right before the total.
  const std::string log = ReadFile(work / "log.txt");
  EXPECT_EQ(StripSpinner(console),
            kBanner + "Hit <ESC> to abort.\r\nScanning path: t\r\nTotal: 200 file(s)\r\n" + log +
                "Done.\r\n");
  const size_t total = console.find("Total: ");
  ASSERT_NE(total, std::string::npos);
  EXPECT_EQ(console.substr(total - 2, 2), " \r") << console;
  // Nothing of it in the log.
  EXPECT_FALSE(Contains(log, "directories")) << log;
  EXPECT_EQ(Count(log, "\r"), Count(log, "\r\n"));
}

TEST_F(ProgressTest, TheComparisonShowsTheShareOfTheBytesComparedAndTheFilesSettled) {
  // Three pairs of copies, 1, 2 and 3 MiB; the second copy of two of them
  // held at its first read.
  for (int k = 1; k <= 3; ++k) {
    const std::string bytes(static_cast<size_t>(k) << 20, static_cast<char>('a' + k));
    WriteFile(work / ("t/p" + std::to_string(k) + "a"), bytes);
    WriteFile(work / ("t/p" + std::to_string(k) + "b"), bytes);
  }
  Holds holds(flags, 2);
  const RunResult r =
      Run({"t", "/L=log.txt"}, holds.Rule(0, "read", "p2b") + ";" + holds.Rule(1, "read", "p3b"));
  ASSERT_EQ(r.exitCode, 0) << r.console;
  const std::string console = WithoutFaultNotes(r.console);
  const std::vector<std::string> search = TextsHolding(console, " compared (");
  ASSERT_GE(search.size(), 2u) << console;
  for (const std::string& text : search) {
    // "<x> of 12.0 MiB compared (<share>%), <n> of 6 files settled"
    EXPECT_TRUE(Contains(text, " of 12.0 MiB compared (")) << text;
    EXPECT_TRUE(EndsWith(text, " of 6 files settled")) << text;
  }
  const auto share = [](const std::string& text) {
    return std::atoi(text.c_str() + text.find(" compared (") + 11);
  };
  for (size_t k = 1; k < search.size(); ++k) EXPECT_LE(share(search[k - 1]), share(search[k]));
  EXPECT_LT(share(search.front()), share(search.back()));
  EXPECT_LT(share(search.back()), 100);
  const std::string log = ReadFile(work / "log.txt");
  EXPECT_EQ(StripSpinner(console),
            kBanner + "Hit <ESC> to abort.\r\nScanning path: t\r\nTotal: 6 file(s)\r\n" + log +
                "Done.\r\n");
  EXPECT_FALSE(Contains(log, "compared")) << log;
  EXPECT_EQ(Count(log, "\r"), Count(log, "\r\n"));
}

TEST_F(ProgressTest, EscStillStopsTheRunWhileTheLineIsShown) {
  MakeWideTree(work / "t");
  Holds holds(flags, 2);
  // ESC typed once the line shows; the walk is held again further on, and
  // takes the key at the next directory.
  TerminalAction esc;
  esc.waitFor = " directories";
  esc.type = "\x1b";
  const RunResult r =
      Run({"t", "/L=log.txt"},
          holds.Rule(0, "dir-open", "d20") + ";" + holds.Rule(1, "dir-open", "d40"), {esc});
  const std::string console = WithoutFaultNotes(r.console);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.terminalRestored);
  EXPECT_EQ(StripSpinner(console),
            kBanner + "Hit <ESC> to abort.\r\nScanning path: t\r\nAborted by user!\r\n")
      << console;
  EXPECT_FALSE(ProgressTexts(console).empty());
  EXPECT_EQ(ReadFile(work / "log.txt"), "");
  EXPECT_TRUE(ListDir(temp.path()).empty());
}

}  // namespace
