// The record of a run survives: what it showed, what it changed and its JSON
// report, through a standard error that takes nothing, an ending signal
// during the reclaim, memory that runs out at any allocation, two outputs
// given one name, a leftover of a killed reclaim and a run that stops.
// Each run shows its exit code, and every content it read keeps its bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "dupehunt/run/exit_codes.h"
#include "testing/json_report_reader.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

const char kNoMemoryReport[] = "[EXECUTION ERROR]\r\nNot enough memory! I need about 256 kb.\r\n";

// The file's bytes, or "" when there is none.
std::string BytesIfAny(const std::string& path) {
  return FileExists(path) ? ReadFile(path) : std::string();
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A work directory with a small tree t/ (a pair of copies, one file alone, a
// protected copy below t/keep) and a temporary directory of the run's own.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Work / "t/a.txt", kCopy);
    WriteFile(Work / "t/sub/b.txt", kCopy);
    WriteFile(Work / "t/keep/c.txt", kCopy);
    WriteFile(Work / "t/alone.txt", "alone");
  }

  RunOptions Options(const char* program, const std::vector<std::string>& args,
                     const std::string& faults = "") {
    RunOptions options = ProgramIn(Work.path(), Temp.path(), program, args);
    AddFaults(&options, faults);
    return options;
  }

  // The tree still holds every file with its bytes, the run left no
  // temporary file, and the work directory holds nothing but names.
  void ExpectTreeWhole(const std::vector<std::string>& names) {
    EXPECT_EQ(ReadFile(Work / "t/a.txt"), kCopy);
    EXPECT_EQ(ReadFile(Work / "t/sub/b.txt"), kCopy);
    EXPECT_EQ(ReadFile(Work / "t/keep/c.txt"), kCopy);
    EXPECT_EQ(ReadFile(Work / "t/alone.txt"), "alone");
    EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>()) << "temporary file left behind";
    EXPECT_EQ(ListDir(Work.path()), names);
  }

  // The JSON report read back (ReadJsonReport's lines); fails the test when
  // it does not validate against the schema.
  std::string Report(const std::string& name) {
    std::string out;
    EXPECT_TRUE(ReadJsonReport(DUPEHUNT_REPORT_SCHEMA, Work / name, Scratch.path(), &out)) << out;
    return out;
  }

  void RemoveOutputs() {
    for (const char* name : {"log.txt", "list.txt", "report.json", "tally"})
      unlink((Work / name).c_str());
  }

  const std::string kCopy = std::string(3000, 'c');
  TempDir Work;
  TempDir Temp;
  TempDir Scratch;
};

TEST_F(RecordTest, AReportThatStandardErrorCannotTakeEndsWithExitCode3AndIsAWarningInTheReport) {
  const std::string missing = JsonReaderMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string warning =
      "warning the report on standard error is incomplete: writing to it failed.\n";
  const struct Case {
    const char* what;
    std::string errorPath;  // standard error, without a terminal
    int exitCode;
    bool warned;
  } cases[] = {
      {"a full device (2>/dev/full)", "/dev/full", kExitOutputIncomplete, true},
      {"a file that takes it whole", Scratch / "err.txt", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveOutputs();
    RunOptions options = Options(DUPEHUNT_PATH, {"t", "/L=log.txt", "/J=report.json"});
    options.terminal = false;
    options.errorPath = c.errorPath;
    const RunResult r = RunProgram(options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    const std::string report = Report("report.json");
    EXPECT_TRUE(Contains(report, "outcome completed " + std::to_string(c.exitCode) + "\n"))
        << report;
    EXPECT_EQ(Contains(report, warning), c.warned) << report;
    // The log holds the whole report still.
    const std::string log = ReadFile(Work / "log.txt");
    EXPECT_TRUE(Contains(log, Work / "t/a.txt\r\n")) << log;
    EXPECT_TRUE(Contains(log, "Summary:")) << log;
    ExpectTreeWhole({"log.txt", "report.json", "t"});
  }
}

TEST_F(RecordTest, AnEndingSignalDuringTheReclaimFinishesTheCopyInHandThenShowsAndReports) {
  const std::string missing = JsonReaderMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const auto content = [](int i) { return "content " + std::to_string(i) + "\n"; };
  const auto name = [](char side, int i) {
    char text[32];
    snprintf(text, sizeof text, "r/%c/f%04d", side, i);
    return std::string(text);
  };
  // The copy the reclaim is held at, after its checks and before its link.
  const struct Case {
    int signal;
    const char* name;
    int pairs;
    const char* held;
  } cases[] = {
      {SIGTERM, "SIGTERM", 3000, "f1000"},
      {SIGINT, "SIGINT", 300, "f0100"},
      {SIGHUP, "SIGHUP", 300, "f0100"},
  };
  for (const Case& c : cases) {
    const int signal = c.signal, kPairs = c.pairs;
    const std::string signalName = c.name;
    SCOPED_TRACE(signalName);
    Shell("rm -rf '" + (Work / "r") + "'");
    RemoveOutputs();
    for (int i = 0; i < kPairs; ++i) {
      WriteFile(Work / name('a', i), content(i));
      WriteFile(Work / name('b', i), content(i));
    }
    // The signal comes while the reclaim is held; the hold is let go after it.
    const std::string go = Scratch / "go";
    unlink(go.c_str());
    RunOptions options = Options(DUPEHUNT_FAULTY_PATH, {"r", "/R=link", "/J=report.json"},
                                 "replace:match=" + std::string(c.held) + ":await=" + go);
    options.cookedInput = true;
    options.actions = {{"[fault: waiting]", "", signal, 0}};
    options.files = {{"[fault: waiting]", go}};
    const RunResult r = RunProgram(options);
    const std::string console = StripSpinner(r.console);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, signal) << console;
    EXPECT_TRUE(r.terminalRestored);

    // Every content is there with its bytes, in both names; the copy in hand
    // was replaced, and nothing is left under a temporary name.
    int linked = 0;
    for (int i = 0; i < kPairs; ++i) {
      ASSERT_EQ(ReadFile(Work / name('a', i)), content(i)) << i;
      ASSERT_EQ(ReadFile(Work / name('b', i)), content(i)) << i;
      if (InodeOf(Work / name('a', i)) == InodeOf(Work / name('b', i))) ++linked;
    }
    const int held = std::atoi(c.held + 1);
    EXPECT_EQ(InodeOf(Work / name('a', held)), InodeOf(Work / name('b', held)));
    for (const char* side : {"r/a", "r/b"})
      for (const std::string& path : ListDir(Work / side))
        EXPECT_FALSE(Contains(path, ".~")) << path;

    // The figures of what was done, marked as stopped, and the report.
    const std::string left = std::to_string(kPairs - linked);
    EXPECT_TRUE(Contains(console, "\nReclaimed: " + std::to_string(linked) + " file(s), "))
        << console;
    EXPECT_TRUE(Contains(console, "\r\nReclaim stopped by " + signalName + ": " + left +
                                      " file(s) left as they were.\r\n"))
        << console;
    EXPECT_GE(linked, 1);
    EXPECT_LT(linked, kPairs);
    const std::string report = Report("report.json");
    EXPECT_TRUE(Contains(report, "outcome stopped " + std::to_string(128 + signal) + "\n"))
        << report;
    EXPECT_TRUE(Contains(report, "message Reclaim stopped by " + signalName + ": " + left +
                                     " file(s) left as they were.\n"))
        << report;
    EXPECT_TRUE(Contains(report, "reclaim link " + std::to_string(linked) + " 0 " + left + "\n"))
        << report;
    EXPECT_EQ(Count(report, "fate replaced "), linked);
    EXPECT_EQ(Count(report, " the reclaim was stopped by " + signalName + "\n"), kPairs - linked);
  }
}

TEST_F(RecordTest, EveryAllocationThatFailsEndsWithNotEnoughMemoryOrTheWholeRunNeverASignal) {
  MakeDirs(Work / "empty");
  const struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;  // what the work directory holds after a whole run
  } cases[] = {
      {{"empty"}, {"empty", "t"}},
      {{"t", "/L=log.txt", "/D=list.txt", "/J=report.json", "/K=t/keep"},
       {"empty", "list.txt", "log.txt", "report.json", "t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    RemoveOutputs();
    // How many allocations a run makes, and what it writes without a fault.
    const std::string tally = Scratch / "tally";
    const RunResult whole =
        RunProgram(Options(DUPEHUNT_FAULTY_PATH, c.args, "alloc:after=4000000000:tally=" + tally));
    ASSERT_EQ(whole.exitCode, 0) << StripSpinner(whole.console);
    const int allocations = std::atoi(ReadFile(tally).c_str());
    ASSERT_GT(allocations, 3);
    const std::string log = BytesIfAny(Work / "log.txt"), list = BytesIfAny(Work / "list.txt");
    int short110 = 0;
    for (int k = 0; k < allocations; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k));
      RemoveOutputs();
      const RunResult r = RunProgram(
          Options(DUPEHUNT_FAULTY_PATH, c.args, "alloc:times=1:after=" + std::to_string(k)));
      const std::string console = StripSpinner(r.console);
      ASSERT_FALSE(r.timedOut);
      ASSERT_EQ(r.signal, 0) << console;
      if (r.exitCode == kExitNoMemory) {
        ++short110;
        EXPECT_EQ(r.out, kNoMemoryReport) << console;
        EXPECT_FALSE(FileExists(Work / "list.txt"));
      } else {
        // An allocation the run can do without: the whole run, unchanged.
        ASSERT_EQ(r.exitCode, 0) << console << r.out;
        EXPECT_EQ(BytesIfAny(Work / "log.txt"), log);
        EXPECT_EQ(BytesIfAny(Work / "list.txt"), list);
      }
      EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>()) << "temporary file left behind";
      for (const std::string& name : ListDir(Work.path()))
        EXPECT_FALSE(Contains(name, ".~")) << name;
    }
    EXPECT_GT(short110, 0);
    RemoveOutputs();
    ExpectTreeWhole({"empty", "t"});
  }
}

TEST_F(RecordTest, TwoOutputsOnOneFileAreRefusedBeforeAnythingIsMade) {
  MakeDirs(Work / "sub");
  ASSERT_EQ(symlink(".", (Work / "here").c_str()), 0);
  const struct Case {
    std::vector<std::string> outputs;
    const char* line;  // after the banner
  } cases[] = {
      {{"/L=S", "/J=S"}, "/L=S and /J=S name the same file.\r\n"},
      {{"/D=S", "/J=./S"}, "/D=S and /J=./S name the same file.\r\n"},
      {{"/J=sub/../S", "/l=S"}, "/J=sub/../S and /l=S name the same file.\r\n"},
      {{"/L=here/S", "/D=" + (Work / "S")}, nullptr},
      {{"/L=S", "/D=T", "/J=sub/../T"}, "/D=T and /J=sub/../T name the same file.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputs.front() + " " + c.outputs.back());
    std::vector<std::string> args = {"t"};
    args.insert(args.end(), c.outputs.begin(), c.outputs.end());
    const RunResult r = RunProgram(Options(DUPEHUNT_PATH, args));
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 1) << console;
    const std::string line = c.line != nullptr
                                 ? c.line
                                 : "/L=here/S and /D=" + (Work / "S") + " name the same file.\r\n";
    EXPECT_TRUE(EndsWith(console, "free to use, copy and share.\r\n" + line)) << console;
    ExpectTreeWhole({"here", "sub", "t"});
  }
  // Two names of two files: both are made.
  const RunResult r = RunProgram(Options(DUPEHUNT_PATH, {"t", "/L=S", "/J=sub/S"}));
  EXPECT_EQ(r.exitCode, 0) << StripSpinner(r.console);
  EXPECT_TRUE(FileExists(Work / "S"));
  EXPECT_TRUE(FileExists(Work / "sub/S"));
}

TEST_F(RecordTest, ARunThatStopsOrFindsALeftoverSaysSoInItsExitCodeAndReport) {
  const std::string missing = JsonReaderMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* faults;
    int exitCode;
    std::string outcome;  // the report's outcome line and its message line
  } cases[] = {
      {"a leftover temporary name",
       {"t", "/D=list.txt"},
       "",
       kExitLeftoverFound,
       "outcome completed 7\n"},
      {"the temporary file cannot be written",
       {"t"},
       "write:match=~ZORB",
       kExitTempFileFailed,
       "outcome stopped 4\nmessage Fatal error: unable to write or read back the temp file " +
           (Temp / "~ZORB1") + " (disk full?)\n"},
      {"a start path not found",
       {"t", "missing"},
       "",
       kExitPathNotFound,
       "outcome stopped 5\nmessage Path not found: missing\n"},
      {"no memory for the run's buffers",
       {"t"},
       "alloc:min=14360576",
       kExitNoMemory,
       "outcome fatal 110\nmessage Not enough memory! I need about 256 kb.\n"},
  };
  const std::string leftover = Work / "t/sub/b.txt.~1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveOutputs();
    const bool planted = c.exitCode == kExitLeftoverFound;
    if (planted) WriteFile(leftover, kCopy);
    std::vector<std::string> args = c.args;
    args.push_back("/J=report.json");
    const RunResult r = RunProgram(Options(DUPEHUNT_FAULTY_PATH, args, c.faults));
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, c.exitCode) << console;
    EXPECT_TRUE(Contains(Report("report.json"), c.outcome)) << Report("report.json");
    if (planted) {
      EXPECT_TRUE(Contains(console, "Warning: skipped " + leftover +
                                        ": its name is a temporary name (name.~N) that an "
                                        "interrupted run may have left\r\n"))
          << console;
      // The run completed: its list is written, and the leftover keeps its bytes.
      EXPECT_TRUE(Contains(console, "\r\nListed: 2 file(s), ")) << console;
      EXPECT_EQ(ReadFile(leftover), kCopy);
      unlink(leftover.c_str());
      unlink((Work / "list.txt").c_str());
    }
    unlink((Work / "report.json").c_str());
    ExpectTreeWhole({"t"});
  }
}

}  // namespace
