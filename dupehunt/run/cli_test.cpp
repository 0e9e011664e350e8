// The finder's command line, run shape, exit codes and terminal handling,
// seen from outside: console bytes from a pseudo-terminal, standard output,
// the log file and the temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "testing/other_user.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

const std::string kBanner =
    "DUPEHUNT 1.0 - finds files with identical contents, byte by byte\r\n"
    "Written by the dupehunt developers; free to use, copy and share.\r\n";
const std::string kUsage =
    "USAGE:   dupehunt <startpath> [<startpath>...] [/L=<dup_log>]\r\n"
    "EXAMPLE: dupehunt ~/work /L=dups.txt\r\n"
    "OPTIONS: /L=<dup_log>      append the comparing log to dup_log (or /dev/stdout)\r\n"
    "         /D=<delete_list>  write the extra copies to a new list for Purgon32\r\n"
    "         /R=clone|link     replace the extra copies by shared extents or hard links\r\n"
    "         /K=<keep_dir>     list no copy below keep_dir (repeatable)\r\n"
    "         /O=<order>        the copy kept: start|first|oldest|newest|shortest|longest "
    "(default: start)\r\n"
    "         /X=<pattern>      pass by names that match: * ? [...] (repeatable)\r\n"
    "         /H=on|off         on: enter directories whose names begin with a dot (default: "
    "off)\r\n"
    "         /J=<json_report>  write a JSON report of the run to a new file\r\n"
    "         --help, -h, /?    show this help; --version: show the banner\r\n";

// A run in a fresh directory with its own temporary directory.
class CliTest : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args) {
    return RunProgram(ProgramIn(work.path(), temp.path(), DUPEHUNT_PATH, args));
  }
  bool TempDirIsEmpty() { return ListDir(temp.path()).empty(); }

  TempDir work;
  TempDir temp;
};

TEST_F(CliTest, HelpAndVersionGoToStandardOutputAndExitZero) {
  WriteFile(work / "--help/a", "same");
  WriteFile(work / "--help/b", "same");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, kBanner + kUsage}, {{"-h"}, kBanner + kUsage},
      {{"/?"}, kBanner + kUsage},     {{"--help", "/L=log.txt"}, kBanner + kUsage},
      {{"--version"}, kBanner},       {{"t", "--version", "--help"}, kBanner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.console, "");
    EXPECT_EQ(ListDir(work.path()), std::vector<std::string>{"--help"});
    EXPECT_TRUE(TempDirIsEmpty());
  }
  // A directory of that name is a start path as ./--help.
  const RunResult r = Run({"./--help", "/R=link"});
  EXPECT_EQ(r.exitCode, 0) << r.console;
  EXPECT_NE(r.console.find("Scanning path: ./--help\r\n"), std::string::npos);
  struct stat a, b;
  ASSERT_EQ(stat((work / "--help/a").c_str(), &a), 0);
  ASSERT_EQ(stat((work / "--help/b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// args and the start path ".".
std::vector<std::string> WithStartPath(std::vector<std::string> args) {
  args.push_back(".");
  return args;
}

TEST_F(CliTest, CommandLineErrorsEndBeforeAnythingIsScanned) {
  const struct {
    std::vector<std::string> args;
    std::string consoleAfterBanner;
    std::string out;
    int exitCode;
  } cases[] = {
      // The reason follows on a line of its own.
      {{".", "/L="}, "Error opening file: \r\nReason: No such file or directory.\r\n", "", 2},
      {{".", "/L=missing/log.txt", "/L=second.txt"},
       "Error opening file: missing/log.txt\r\nReason: The directory " + work / "missing" +
           " does not exist.\r\n",
       "",
       2},
      {{"/L=first.txt", ".", "/l=second.txt"},
       "",
       "[EXECUTION ERROR]\r\nLog file already opened in TLogOutput::AppendFile().\r\n",
       121},
      {{".", "/D="}, "Error opening file: \r\nReason: Is a directory.\r\n", "", 2},
      {{".", "/D=missing/list.txt"},
       "Error opening file: missing/list.txt\r\nReason: The directory " + work / "missing" +
           " does not exist.\r\n",
       "",
       2},
      {{"/D=list.txt", ".", "/d=second.txt"}, "Too many delete lists.\r\n", "", 1},
      {WithStartPath(std::vector<std::string>(33, "/X=*.tmp")), "Too many patterns.\r\n", "", 1},
      {WithStartPath(std::vector<std::string>(128, "/K=.")), "Too many protected paths.\r\n", "",
       1},
      // A value the shell left with its ~: a hint after the message.
      {{".", "/L=~/logs/dups.txt"},
       "Error opening file: ~/logs/dups.txt\r\nReason: The directory " + work / "~" +
           " does not exist.\r\n"
           "The shell did not expand the ~ after /L=: give the whole path, as in "
           "/L=$HOME/logs/dups.txt.\r\n",
       "",
       2},
      {{".", "/D=~/list.txt"},
       "Error opening file: ~/list.txt\r\nReason: The directory " + work / "~" +
           " does not exist.\r\n"
           "The shell did not expand the ~ after /D=: give the whole path, as in "
           "/D=$HOME/list.txt.\r\n",
       "",
       2},
      {{".", "/K=~/photos/archive"},
       "Protected path: ~/photos/archive\r\n"
       "The shell did not expand the ~ after /K=: give the whole path, as in "
       "/K=$HOME/photos/archive.\r\nPath not found.\r\n",
       "",
       5},
      {{".", "/K=~joe/x"},
       "Protected path: ~joe/x\r\n"
       "The shell did not expand the ~ after /K=: give the whole path, as in /K=$HOME/....\r\n"
       "Path not found.\r\n",
       "",
       5},
      {{".", "/O=biggest"},
       "/O= takes start, first, oldest, newest, shortest or longest.\r\n" + kUsage,
       "",
       1},
      {{".", "/H=yes"}, "/H= takes on or off.\r\n" + kUsage, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.console, kBanner + c.consoleAfterBanner);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_FALSE(FileExists(work / "second.txt"));
    for (const std::string& name : ListDir(work.path())) {
      EXPECT_EQ(name.find("list.txt"), std::string::npos) << name << " was left behind";
    }
    EXPECT_TRUE(TempDirIsEmpty());
  }
}

TEST_F(CliTest, AcceptsAtMost127StartPaths) {
  MakeDirs(work / "d");
  std::vector<std::string> paths(127, "d");
  paths.push_back("/L=log.txt");
  RunResult accepted = Run(paths);
  EXPECT_EQ(accepted.exitCode, 0);
  EXPECT_TRUE(EndsWith(StripSpinner(accepted.console), "Done.\r\n"));

  paths.push_back("d");
  RunResult refused = Run(paths);
  EXPECT_EQ(refused.console, kBanner + "Too many paths.\r\n");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(TempDirIsEmpty());
}

// No argument, or options without a start path, show the banner and the
// usage. A script whose directory variable came out empty must not get a run
// that looks successful: nothing is scanned, opened or made.
TEST_F(CliTest, NoStartPathShowsTheUsageAndMakesNothing) {
  const std::vector<std::string> cases[] = {
      {},
      {"/l=dups.txt"},
      {"/L=x.log", "/D=list.txt"},
      {"/D=list.txt"},
      {"/K=.", "/X=*.tmp", "/L=x.log"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    RunResult r = Run(args);
    EXPECT_EQ(r.console, kBanner + kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ListDir(work.path()), std::vector<std::string>()) << "no log, no list, no .~1";
    EXPECT_TRUE(TempDirIsEmpty());
  }
}

TEST_F(CliTest, MissingSecondStartPathEndsTheRunBeforeAnythingIsWalked) {
  WriteFile(work / "a/one", "1");
  RunResult r = Run({"a", "nowhere", "a"});
  std::string console = StripSpinner(r.console);
  EXPECT_EQ(console, kBanner +
                         "Hit <ESC> to abort.\r\n"
                         "Scanning path: nowhere\r\n"
                         "Path not found.\r\n");
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_TRUE(TempDirIsEmpty());
}

// Every start path is tried before the first walk: one that cannot be
// entered ends the run before anything is walked, even after a large tree
// given first, with "Path not found." and, when something has that name, a
// line with the system's reason; played by another user, so that a closed
// directory is closed to the program.
TEST_F(CliTest, AStartPathThatCannotBeEnteredIsToldApartBeforeAnythingIsWalked) {
  const OtherUser user = OtherUser::Unprivileged();
  if (!user.ready()) GTEST_SKIP() << user.why();
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 50; ++f)
      WriteFile(work / ("large/" + std::to_string(d) + "/" + std::to_string(f)), "same");
  WriteFile(work / "file", "not a directory");
  MakeDirs(work / "closed");
  ASSERT_EQ(chmod((work / "closed").c_str(), 0700), 0);
  std::string program = DUPEHUNT_PATH;
  TempDir programDir;
  if (!user.self()) {
    ASSERT_EQ(chown((work / "closed").c_str(), 0, 0), 0);
    chmod(work.path().c_str(), 0755);
    chmod(temp.path().c_str(), 0777);
    program = CopyProgramForOtherUser(DUPEHUNT_PATH, programDir.path());
  }
  const struct {
    const char* path;
    std::string reason;  // after "Path not found.\r\n"
  } cases[] = {
      {"closed", "Reason: Permission denied.\r\n"},
      {"file", "Reason: Not a directory.\r\n"},
      {"missing", ""},
      {"larg", ""},  // a typo after the large tree
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r =
        RunProgram(ProgramIn(work.path(), temp.path(), program, {"large", c.path}, user.prefix()));
    EXPECT_EQ(StripSpinner(r.console), kBanner + "Hit <ESC> to abort.\r\nScanning path: " + c.path +
                                           "\r\nPath not found.\r\n" + c.reason);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_TRUE(TempDirIsEmpty());
  }
}

// A start path that cannot be entered and looks like a mistyped option ends
// the run as any missing path does, with one line before "Path not found."
// that says what it looks like; a missing path that looks like none gets no
// such line, and neither does a directory of such a name.
TEST_F(CliTest, AStartPathThatLooksLikeAnOptionIsExplained) {
  const std::string kOptions =
      "; the options are /L=, /D=, /R=, /K=, /O=, /X=, /H= and /J= (see dupehunt --help).\r\n";
  MakeDirs(work / "-q");
  const struct {
    std::string path;
    std::string hint;  // "": none
  } cases[] = {
      {"-r", "-r looks like an option" + kOptions},
      {"--delete=x.txt", "--delete=x.txt looks like an option" + kOptions},
      {"/D", "/D looks like the option /D= without its =" + kOptions},
      {"/k", "/k looks like the option /k= without its =" + kOptions},
      {"/Q=1", "/Q=1 looks like an option, but no option is /Q=" + kOptions},
      {"/nowhere", ""},
      {"nowhere", ""},
      {"-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = Run({c.path});
    EXPECT_EQ(StripSpinner(r.console), kBanner + "Hit <ESC> to abort.\r\nScanning path: " + c.path +
                                           "\r\n" + c.hint + "Path not found.\r\n");
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_TRUE(TempDirIsEmpty());
  }
  RunResult entered = Run({"-q"});
  EXPECT_EQ(entered.exitCode, 0);
  EXPECT_TRUE(EndsWith(StripSpinner(entered.console), "Done.\r\n")) << entered.console;
  EXPECT_EQ(entered.console.find("looks like"), std::string::npos);
}

TEST_F(CliTest, RelativeStartPathsAreTakenFromTheStartDirectory) {
  WriteFile(work / "a/one", "1");
  WriteFile(work / "b/two", "22");
  WriteFile(work / "b/three", "333");
  RunResult r = Run({"a", "b"});
  EXPECT_NE(StripSpinner(r.console).find("Total: 3 file(s)\r\n"), std::string::npos);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(CliTest, WithoutATerminalTheReportGoesToStandardErrorWithoutTheSpinner) {
  WriteFile(work / "t/a", "same");
  WriteFile(work / "t/b", "same");
  const RunOptions onTerminal = ProgramIn(work.path(), temp.path(), DUPEHUNT_PATH, {"t"});
  RunOptions noTerminal = onTerminal;
  noTerminal.terminal = false;
  const RunResult shown = RunProgram(onTerminal);
  const RunResult r = RunProgram(noTerminal);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.console, "");
  EXPECT_NE(r.err.find("\r\nSummary:\r\n"), std::string::npos);
  EXPECT_EQ(r.err, StripSpinner(shown.console));
  // No spinner frame: every CR ends a line.
  for (size_t cr = r.err.find('\r'); cr != std::string::npos; cr = r.err.find('\r', cr + 1))
    EXPECT_EQ(r.err.substr(cr, 2), "\r\n") << "at byte " << cr;
  EXPECT_TRUE(TempDirIsEmpty());
}

// A report left on the terminal while standard output is redirected says how
// to have it there; a log that is standard output itself (a pipe to a pager,
// or the terminal) is not drawn on the console as well.
TEST_F(CliTest, AReportLeftOnTheTerminalWhileOutputIsRedirectedSaysHowToHaveItThere) {
  WriteFile(work / "t/a", "same");
  WriteFile(work / "t/b", "same");
  const std::string kHint =
      "The report went to the terminal only: /L=<file> appends it to a file, /L=/dev/stdout "
      "writes it to standard output.\r\n";
  const struct {
    const char* what;
    bool piped;
    std::vector<std::string> args;
    bool hint;
    bool logOnOutput;
    bool logOnConsole;
  } cases[] = {
      {"output redirected, no log", true, {"t"}, true, false, true},
      {"output redirected, a log file", true, {"t", "/L=log.txt"}, false, false, true},
      {"output redirected, the log on it", true, {"t", "/L=/dev/stdout"}, false, true, false},
      {"output on the terminal", false, {"t"}, false, false, true},
      {"output on the terminal, the log on it", false, {"t", "/L=/dev/stdout"}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options = ProgramIn(work.path(), temp.path(), DUPEHUNT_PATH, c.args);
    options.outputPiped = c.piped;
    const RunResult r = RunProgram(options);
    EXPECT_EQ(r.exitCode, 0);
    const std::string console = StripSpinner(r.console);
    EXPECT_TRUE(EndsWith(console, c.hint ? "\r\nDone.\r\n" + kHint : "\r\nDone.\r\n")) << console;
    EXPECT_EQ(r.out.find("DUPEHUNT comparing log:\r\n") != std::string::npos, c.logOnOutput);
    EXPECT_EQ(Contains(console, "DUPEHUNT comparing log:\r\n"), c.logOnConsole) << console;
    EXPECT_EQ(Contains(console, work / "t/a"), c.logOnConsole) << console;
    std::remove((work / "log.txt").c_str());
  }
}

TEST_F(CliTest, LogIsAppendedNeverTruncated) {
  WriteFile(work / "t/x", "same");
  WriteFile(work / "t/y", "same");
  WriteFile(work / "log.txt", "earlier run\r\n");
  RunResult r = Run({"t", "/L=log.txt"});
  EXPECT_EQ(r.exitCode, 0);
  std::string log = ReadFile(work / "log.txt");
  EXPECT_EQ(log.substr(0, 13), "earlier run\r\n");
  EXPECT_NE(log.find("\r\nDUPEHUNT comparing log:\r\n"), std::string::npos);
  // Every line end in the log is CR LF.
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\n') {
      ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << "bare LF at " << i;
    }
  }
}

TEST_F(CliTest, FailedLogWritesAreReportedWithExitCode3) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  WriteFile(work / "t/x", "same");
  RunResult r = Run({"t", "/L=/dev/full"});
  std::string console = StripSpinner(r.console);
  EXPECT_NE(console.find("Done.\r\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(console,
                       "Warning: the log file /dev/full is incomplete: writing to it failed.\r\n"));
  EXPECT_EQ(r.exitCode, 3);
}

// A log on a pipe whose reader went away (`| head`), or past the file size
// limit (`ulimit -f`), ends no run by a signal: the failed write is
// reported, the log keeps whole lines only, the exit code is 3, and no
// temporary file or unfinished list is left. The list is whole and named.
TEST_F(CliTest, AClosedPipeOrTheFileSizeLimitFailsTheLogWriteAndLeavesNothingBehind) {
  std::string previous;  // a log of earlier runs, 2000 bytes of whole lines
  for (int line = 0; previous.size() < 2000; ++line) {
    std::string text = "earlier run, line " + std::to_string(line);
    text.resize(std::min<size_t>(38, 2000 - previous.size() - 2), '.');
    previous += text + "\r\n";
  }
  const struct {
    const char* what;
    int pairs;          // of identical files, with long names
    const char* units;  // beside the bytes listed
    std::string log;    // the /L= file
    long long outputKept;
    long long fileSizeLimit;
  } cases[] = {
      {"standard output closed after 200 bytes", 200, " (1.5 KiB)", "/dev/stdout", 200, -1},
      {"a file size limit of 2048 bytes", 3, "", "log.txt", -1, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir run;
    size_t listedBytes = 0;
    for (int i = 0; i < c.pairs; ++i) {
      const std::string name = "t/" + std::string(150, 'n') + std::to_string(i);
      WriteFile(run / (name + ".a"), "copy " + std::to_string(i));
      WriteFile(run / (name + ".b"), "copy " + std::to_string(i));
      listedBytes += ("copy " + std::to_string(i)).size();
    }
    RunOptions options =
        ProgramIn(run.path(), temp.path(), DUPEHUNT_PATH, {"t", "/L=" + c.log, "/D=l.txt"});
    std::string whole;  // the log of the same run without the limit
    if (c.fileSizeLimit >= 0) {
      WriteFile(run / c.log, previous);
      RunProgram(options);
      whole = ReadFile(run / c.log);
      ASSERT_GT(whole.size(), static_cast<size_t>(c.fileSizeLimit));
      ASSERT_EQ(unlink((run / "l.txt").c_str()), 0);
      WriteFile(run / c.log, previous);
    }
    options.outputKept = c.outputKept;
    options.fileSizeLimit = c.fileSizeLimit;
    const RunResult r = RunProgram(options);
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 3) << console.substr(0, 500);
    const std::string listed = "Listed: " + std::to_string(c.pairs) + " file(s), " +
                               std::to_string(listedBytes) + " bytes" + c.units + ", in " +
                               (run / "l.txt");
    EXPECT_TRUE(EndsWith(console, "Done.\r\n" + listed + "\r\n" + DefaultKeepLine() +
                                      "Warning: the log file " + c.log +
                                      " is incomplete: writing to it failed.\r\n"))
        << console.substr(console.size() > 300 ? console.size() - 300 : 0);
    EXPECT_TRUE(TempDirIsEmpty());
    EXPECT_EQ(ListDir(run.path()),
              (c.fileSizeLimit >= 0 ? std::vector<std::string>{"l.txt", c.log, "t"}
                                    : std::vector<std::string>{"l.txt", "t"}));
    const std::string list = ReadFile(run / "l.txt");
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), c.pairs);
    if (c.fileSizeLimit >= 0) {
      const std::string log = ReadFile(run / c.log);
      EXPECT_GT(log.size(), previous.size());
      EXPECT_LE(log.size(), static_cast<size_t>(c.fileSizeLimit));
      EXPECT_TRUE(EndsWith(log, "\r\n"));
      EXPECT_EQ(log, whole.substr(0, log.size()));
    }
  }
}

TEST_F(CliTest, InterruptRestoresTerminalAndRemovesTemporaryFile) {
  // Two equal sparse files take long enough to compare for a signal to land
  // while the terminal is in key-poll mode and the temporary file exists.
  for (const char* name : {"big/a", "big/b"}) {
    WriteFile(work / name, "");
    ASSERT_EQ(truncate((work / name).c_str(), 3LL << 30), 0);
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    RunOptions options = ProgramIn(work.path(), temp.path(), DUPEHUNT_PATH, {"big"});
    options.cookedInput = true;
    options.actions = {{"Total: 2 file(s)", "", signal, 200}};
    RunResult r = RunProgram(options);
    EXPECT_EQ(r.signal, signal);
    EXPECT_TRUE(r.terminalRestored);
    EXPECT_TRUE(TempDirIsEmpty());
  }
}

}  // namespace
