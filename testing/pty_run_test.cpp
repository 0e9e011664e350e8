/*
 * Checks RunProgram from pty_run against small shell scripts and standard tools, one behaviour per
 * test: where console, output and error bytes land, when typed keys, signals and the timeout act,
 * the controlling terminal, standard input, terminal restoration, the fixed environment, start
 * failures and leaked descriptors or children. It then checks StripSpinner and ProgressTexts on
 * literal console bytes, and the TempDir and file helpers from test_support on real files. Shell,
 * SortedLines and OpenDescriptorCount are shared helpers; each test builds its own RunOptions and
 * reads only the returned RunResult.
 */
#include "testing/pty_run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "testing/test_support.h"

namespace {

// Every other option keeps its default: a controlling terminal, standard output on a raw terminal
// of its own, standard input from /dev/null and a 60 second timeout.
RunOptions Shell(const std::string& script) {
  RunOptions options;
  options.args = {"/bin/sh", "-c", script};
  return options;
}

// Sorting makes a comparison ignore the order a program printed in; getline drops the final line's
// end, so "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The descriptor opendir holds is counted as well, but it is there on every call, so counts taken
// before and after still compare.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (struct dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

TEST(RunProgram, KeepsConsoleAndStandardStreamsApart) {
  // Output written to /dev/tty goes to the controlling terminal, so it lands in console, apart
  // from standard output and standard error.
  RunResult r = RunProgram(Shell("printf 'a\\nb' > /dev/tty; printf out; printf err >&2; exit 3"));
  EXPECT_EQ(r.console, "a\nb");  // raw terminal: no CR added
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.terminalRestored);
}

TEST(RunProgram, KeysTypedAtOnceWaitInTheTerminalForTheProgramsFirstRead) {
  // The program looks at the keyboard once, before anything else: the key
  // typed at once is there, however late the program got to run.
  RunOptions options = Shell(
      "stty -icanon -echo min 0 time 0 </dev/tty\n"
      "dd bs=16 count=1 </dev/tty 2>/dev/null\n");
  // With no waitFor, delay or signal, this key is typed before the fork; with "min 0 time 0", dd
  // returns at once with whatever is queued, so a key typed later would often be missed.
  TerminalAction esc;
  esc.type = "\x1b";
  options.actions = {esc};
  // A late key would only fail now and then, so several runs make a regression show.
  for (int run = 0; run < 5; ++run) {
    RunResult r = RunProgram(options);
    EXPECT_EQ(r.out, "\x1b") << "run " << run;
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(RunProgram, TypesIntoTerminalOnceTextAppearsInOrder) {
  // The early dd drains anything typed before the first prompt; since both keys wait for their
  // prompts, it reads nothing, and "min 1" then makes each later dd block for one byte.
  const char* script =
      // Whatever was typed before the first prompt is read at once.
      "stty -icanon -echo min 0 time 0 </dev/tty\n"
      "sleep 0.2\n"
      "dd bs=16 count=1 </dev/tty 2>/dev/null\n"
      "stty min 1 </dev/tty\n"
      "printf 'First? ' >/dev/tty\n"
      "dd bs=1 count=1 </dev/tty 2>/dev/null\n"
      "printf 'Second? ' >/dev/tty\n"
      "dd bs=1 count=1 </dev/tty 2>/dev/null\n";
  RunOptions options = Shell(script);
  TerminalAction esc;
  esc.waitFor = "First? ";
  esc.type = "\x1b";
  TerminalAction y;
  y.waitFor = "Second? ";
  y.type = "y";
  // The key is typed 20 ms after "Second? " appears, not at once.
  y.delayMs = 20;
  options.actions = {esc, y};
  options.timeoutMs = 20000;
  RunResult r = RunProgram(options);
  EXPECT_EQ(r.out, "\x1by");
  // With echo off, the typed keys do not show on the console; only the prompts do.
  EXPECT_EQ(r.console, "First? Second? ");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProgram, SignalActionEndsProgramWithThatSignal) {
  // exec makes sleep the started process itself, so the SIGINT sent to its pid ends it and
  // WTERMSIG reports SIGINT.
  RunOptions options = Shell("printf ready >/dev/tty; exec sleep 30");
  TerminalAction interrupt;
  interrupt.waitFor = "ready";
  interrupt.signal = SIGINT;
  options.actions = {interrupt};
  RunResult r = RunProgram(options);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProgram, TimeoutKillsProgramAndKeepsItsOutput) {
  RunOptions options = Shell("printf started >/dev/tty; sleep 30");
  // After 300 ms the process group gets SIGKILL; the console bytes read before that are still
  // returned.
  options.timeoutMs = 300;
  RunResult r = RunProgram(options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.console, "started");
}

TEST(RunProgram, ControllingTerminalOnlyWhenAsked) {
  // Opening /dev/tty fails without a controlling terminal: setsid leaves the child without one
  // unless TIOCSCTTY makes the slave its terminal.
  const char* script = "if (: >/dev/tty) 2>/dev/null; then echo tty; else echo none; fi";
  for (bool terminal : {true, false}) {
    RunOptions options = Shell(script);
    options.terminal = terminal;
    RunResult r = RunProgram(options);
    EXPECT_EQ(r.out, terminal ? "tty\n" : "none\n") << "terminal " << terminal;
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(RunProgram, InputBytesReachStandardInput) {
  std::string large;
  // Multiplying by 7 cycles through all 256 byte values, and 300000 bytes exceed a pipe's buffer,
  // so writing the input has to interleave with reading cat's output.
  for (int i = 0; i < 300000; ++i) large += static_cast<char>(i * 7);
  // The length 15 keeps the embedded NUL and what follows it; the empty string makes standard
  // input /dev/null.
  const std::string table[] = {"", std::string("one\r\ntwo\0three\x1a", 15), large};
  for (const std::string& input : table) {
    RunOptions options;
    options.args = {"/bin/cat"};
    options.input = input;
    RunResult r = RunProgram(options);
    // EXPECT_TRUE rather than EXPECT_EQ, so that a failure prints two sizes instead of 300000
    // bytes.
    EXPECT_TRUE(r.out == input) << "input of " << input.size() << " bytes, got " << r.out.size();
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(RunProgram, ReportsWhetherTerminalWasLeftAsFound) {
  // Raw: echo and line input off, output not processed; cooked: line input
  // and echo on.
  const struct {
    bool cooked;
    const char* script;
    bool restored;
  } table[] = {
      {false, "true", true},
      {false, "stty echo </dev/tty", false},
      {false, "stty opost </dev/tty", false},
      {false, "stty echo </dev/tty; stty -echo </dev/tty", true},
      {false, "s=$(stty -g </dev/tty); stty icanon echo </dev/tty; stty $s </dev/tty", true},
      {true, "true", true},
      {true, "stty -icanon -echo </dev/tty", false},
      {true, "s=$(stty -g </dev/tty); stty -icanon -echo </dev/tty; stty $s </dev/tty", true},
  };
  // restored compares the attributes from before the run with those after it, so turning echo on
  // and then off again, or saving with stty -g and restoring, counts as left as found.
  for (const auto& row : table) {
    RunOptions options = Shell(row.script);
    options.cookedInput = row.cooked;
    RunResult r = RunProgram(options);
    EXPECT_EQ(r.terminalRestored, row.restored) << row.script;
    EXPECT_EQ(r.exitCode, 0) << row.script << ": " << r.err;
  }
}

TEST(RunProgram, CookedInputEchoesTypedLine) {
  RunOptions options = Shell("printf 'Name? ' >/dev/tty; read x </dev/tty; printf %s \"$x\"");
  options.cookedInput = true;
  TerminalAction name;
  name.waitFor = "Name? ";
  // ICRNL turns the typed "\r" into "\n", which ends read's line; ECHO shows "joe" and the line
  // end on the console, and output stays raw, so no CR is added.
  name.type = "joe\r";
  options.actions = {name};
  options.timeoutMs = 20000;
  RunResult r = RunProgram(options);
  EXPECT_EQ(r.out, "joe");
  EXPECT_EQ(r.console, "Name? joe\n");  // echoed, output still raw
}

TEST(RunProgram, EnvironmentIsFixed) {
  TempDir temp;
  // Set in the test process to show that nothing outside the fixed names reaches the child.
  setenv("DUPEHUNT_TEST_LEAK", "1", 1);
  RunOptions options;
  options.args = {"/usr/bin/env"};
  options.tempDir = temp.path();
  // An empty value removes TMP, set from tempDir before the extra entries; TERM=dumb replaces the
  // fixed xterm.
  options.env = {{"EXTRA", "x y"}, {"TMP", ""}, {"TERM", "dumb"}};
  RunResult r = RunProgram(options);
  unsetenv("DUPEHUNT_TEST_LEAK");
  const char* home = getenv("HOME");
  const char* path = getenv("PATH");
  std::vector<std::string> expected = {
      "EXTRA=x y",
      std::string("HOME=") + (home && *home ? home : "/"),
      "LC_ALL=C",
      std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
      "TEMP=" + temp.path(),
      "TERM=dumb",
      "TMPDIR=" + temp.path(),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedLines(r.out), expected);
}

TEST(RunProgram, StartsInGivenDirectory) {
  TempDir temp;
  RunOptions options;
  options.args = {"/bin/pwd"};
  options.cwd = temp.path();
  EXPECT_EQ(RunProgram(options).out, temp.path() + "\n");
}

TEST(RunProgram, ProgramThatCannotStartExitsWith127) {
  RunOptions options;
  options.args = {"/nonexistent/program"};
  RunResult r = RunProgram(options);
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_NE(r.err.find("/nonexistent/program"), std::string::npos);
}

TEST(RunProgram, LeavesNoDescriptorsOrChildren) {
  // Not close-on-exec, so only the child's closing of descriptors from 3 upward keeps it out of
  // the ls listing.
  int stray = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 0);
  int before = OpenDescriptorCount();
  // What the program leaves running holds its output pipes open.
  RunOptions options = Shell("sleep 30 & ls /proc/$$/fd");
  options.outputPiped = true;  // ls lists one name a line
  // A non-empty input makes standard input a pipe too, so its writing end must also be closed.
  options.input = "x";
  options.timeoutMs = 20000;
  RunResult r = RunProgram(options);
  EXPECT_EQ(SortedLines(r.out), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  close(stray);
}

TEST(StripSpinner, RemovesFramesOnly) {
  const struct {
    std::string console, expected;
  } table[] = {
      {"a|\r/\r-\r\\\rb", "ab"},
      {"Scanning\r\n|\r/\rTotal", "Scanning\r\nTotal"},
      {"|\r\r\nx", "\r\nx"},
      {"------\r\n", "------\r\n"},  // a line ending in '-' is not a frame
      {"|/-\\", "|/-\\"},
      {"", ""},
      // Progress lines and the spaces that clear them, where a line begins.
      {"Scanning\r\n| 3 files\r/\r- 9 files\r         \rTotal\r\n", "Scanning\r\nTotal\r\n"},
      {"x| 3 files\r", "x| 3 files\r"},            // not where a line begins
      {"- item\r\n   \r\n", "- item\r\n   \r\n"},  // lines that end
  };
  for (const auto& row : table) EXPECT_EQ(StripSpinner(row.console), row.expected);
  // The spaces after "3 files" are trimmed, and "   \r" only clears a line, so it yields no text.
  EXPECT_EQ(ProgressTexts("a\r\n| 3 files  \r/ 9 files\r   \rb"),
            (std::vector<std::string>{"3 files", "9 files"}));
}

TEST(TempDir, RemovesEverythingWithoutFollowingLinks) {
  TempDir outside;
  WriteFile(outside / "keep/file", "kept");
  std::string path;
  {
    TempDir temp;
    path = temp.path();
    // The directory's name, after the last '/', begins with "dupehunt-test-".
    EXPECT_EQ(path.find("dupehunt-test-"), path.rfind('/') + 1);
    WriteFile(temp / "locked/inner/file", "x");
    WriteFile(temp / "readonly/file", "x");
    ASSERT_EQ(symlink((outside / "keep").c_str(), (temp / "link").c_str()), 0);
    ASSERT_EQ(symlink((outside / "keep").c_str(), (temp / "readonly/link").c_str()), 0);
    // Directories without permissions and links pointing outside must not stop removal, nor lead
    // it into the linked directory.
    chmod((temp / "locked/inner").c_str(), 0);
    chmod((temp / "locked").c_str(), 0);
    chmod((temp / "readonly").c_str(), 0500);
  }
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(ReadFile(outside / "keep/file"), "kept");
}

TEST(FileHelpers, WorkOnRealFiles) {
  TempDir temp;
  const std::string bytes("a\r\n\0\x1a\xff", 6);
  WriteFile(temp / "deep/er/file", bytes);
  EXPECT_EQ(ReadFile(temp / "deep/er/file"), bytes);
  MakeDirs(temp / "deep/er/dir/x");
  // Called twice to show that a path that already exists is accepted.
  MakeDirs(temp / "deep/er/dir/x");
  WriteFile(temp / "deep/er/B", "");
  ASSERT_EQ(symlink("missing", (temp / "deep/er/dangling").c_str()), 0);
  // Uppercase sorts before lowercase, so "B" comes first.
  EXPECT_EQ(ListDir(temp / "deep/er"), (std::vector<std::string>{"B", "dangling", "dir", "file"}));
  // A dangling link still counts as existing, so FileExists does not follow it.
  EXPECT_TRUE(FileExists(temp / "deep/er/dangling"));
  EXPECT_FALSE(FileExists(temp / "deep/missing"));
  EXPECT_EQ(Crlf("a\nb\n\n"), "a\r\nb\r\n\r\n");
}

}  // namespace
