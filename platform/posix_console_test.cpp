// Standard output, process exit, keys, the terminal mode and signals.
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
#include "platform/platform_test_support.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testing/test_support.h"

namespace {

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
  EXPECT_EQ("a\r\nb\r\nc\r\n\r\n\r\r\n", child.out);
}

TEST(PlatformStdOut, ProcessExitFlushesAndKeepsLowEightBits) {
  struct Case {
    int code;
    int status;
  };
  const Case cases[] = {{0, 0}, {121, 121}, {-128, 128}, {300, 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ChildOutput child = CaptureStdOut([&] {
      StdOutWrite("bye\n", 4);
      ProcessExit(c.code);
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(c.status, WEXITSTATUS(child.status));
    EXPECT_EQ("bye\r\n", child.out);
  }
}

TEST(PlatformConsole, WithoutTerminalWritesAreDroppedAndNoKeyWaits) {
  ChildOutput child = CaptureStdOut([] {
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
  EXPECT_EQ("out\r\n", child.out);
}

// ---------------------------------------------------------------------------
// Keys and the terminal mode, on a pseudo-terminal that is the controlling
// terminal of a child process.

class PseudoTerminal {
 public:
  PseudoTerminal() {
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return;
    SlaveName = ptsname(Master);
    // Held open so that the terminal outlives the child and can be inspected.
    Slave = open(SlaveName.c_str(), O_RDWR | O_NOCTTY);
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
      setsid();
      int fd = open(SlaveName.c_str(), O_RDWR);  // becomes the controlling terminal
      if (fd < 0) _exit(20);
      dup2(fd, 0);
      dup2(fd, 1);
      close(Master);
      close(Slave);
      close(fd);
      _exit(body());
    }
    return pid;
  }

  // Reads terminal output until it contains marker; false if it never does.
  bool WaitFor(const std::string& marker) {
    while (Seen.find(marker) == std::string::npos) {
      struct pollfd p = {Master, POLLIN, 0};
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
      if (poll(&p, 1, 100) <= 0) break;
      char buffer[256];
      ssize_t n = read(Master, buffer, sizeof buffer);
      if (n <= 0) break;
      Seen.append(buffer, static_cast<size_t>(n));
    }
    return Seen;
  }

  void Type(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(Master, bytes.data(), bytes.size()));
  }

  struct termios Mode() const {
    struct termios mode;
    tcgetattr(Slave, &mode);
    return mode;
  }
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
  int status = WaitChild(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(terminal.Restored());
}

// Polls until a key comes; -1 when none comes for a long while.
int WaitKey() {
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
    ConsolePollKey();
    ConsoleWrite("ready", 5);
    for (size_t i = 0; i < keys.size(); ++i) {
      int key = WaitKey();
      char report[16];
      int n = snprintf(report, sizeof report, "<%d>", key);
      ConsoleWrite(report, static_cast<size_t>(n));
      ConsoleFlush();
    }
    ConsoleWrite("end", 3);
    ProcessExit(0);
  });
  ASSERT_TRUE(terminal.WaitFor("ready"));
  EXPECT_EQ(0u, terminal.Mode().c_lflag & (ICANON | ECHO));
  std::string expected = "ready";
  for (const auto& key : keys) {
    terminal.Type(key.first);
    expected += "<" + std::to_string(key.second) + ">";
    ASSERT_TRUE(terminal.WaitFor(expected)) << terminal.Drain();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(pid, terminal));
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
    int first = StdInGetChar();
    int second = StdInGetChar();
    ProcessExit(first == 'a' && second == 'b' ? 0 : 1);
  });
  ASSERT_TRUE(terminal.WaitFor("ready"));
  // The line is typed once the terminal is back in line mode.
  bool lineMode = false;
  for (int i = 0; i < 10000 && !lineMode; ++i) {
    lineMode = (terminal.Mode().c_lflag & ICANON) != 0;
    if (!lineMode) usleep(1000);
  }
  EXPECT_TRUE(lineMode);
  terminal.Type("ab\r");
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(pid, terminal));
  EXPECT_NE(std::string::npos, terminal.Drain().find("ab"));  // echoed as typed
}

TEST(PlatformConsole, OutputIsHeldUntilFlushOrPoll) {
  PseudoTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  pid_t pid = terminal.Start([&] {
    close(gate[1]);
    ConsoleWrite("first", 5);
    char c;
    if (read(gate[0], &c, 1) != 1) return 2;  // the parent has looked
    ConsolePollKey();                         // flushes
    ConsoleWrite("second", 6);
    exit(0);  // flushed by the exit-time function
  });
  close(gate[0]);
  EXPECT_EQ("", terminal.Drain());
  ASSERT_EQ(1, write(gate[1], "g", 1));
  close(gate[1]);
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(pid, terminal));
  EXPECT_EQ("firstsecond", terminal.Drain());
}

TEST(PlatformConsole, EndingSignalRestoresTerminalAndDeletesTempFile) {
  struct Case {
    const char* name;
    int signal;
    const char* typed;  // sent through the terminal instead when set
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, nullptr},
      {"SIGHUP", SIGHUP, nullptr},
      {"Ctrl-C", SIGINT, "\x03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PseudoTerminal terminal;
    if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    std::string temp = dir / "~ZORB1";
    pid_t pid = terminal.Start([&] {
      InstallSignalCleanup();
      std::string name;
      FileHandle handle = Opened(ThePlatform().CreateTemp(dir.path().c_str(), "~ZORB", &name));
      if (!handle) return 3;
      RegisterTempFile(name.c_str());
      ConsolePollKey();
      ConsoleWrite("ready", 5);
      for (;;) {
        ConsolePollKey();
        usleep(1000);
      }
    });
    ASSERT_TRUE(terminal.WaitFor("ready"));
    EXPECT_TRUE(FileExists(temp));
    EXPECT_FALSE(terminal.Restored());
    if (c.typed)
      terminal.Type(c.typed);
    else
      kill(pid, c.signal);
    int status = WaitChild(pid);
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
    signal(SIGTTOU, SIG_IGN);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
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
    if (waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) return 30;
    tcsetpgrp(0, getpgrp());
    ConsoleWrite("stopped", 7);
    ConsoleFlush();
    char c;
    if (read(gate[0], &c, 1) != 1) return 31;
    tcsetpgrp(0, job);
    kill(-job, SIGCONT);
    if (waitpid(job, &status, 0) != job) return 32;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 33;
  });
  close(gate[0]);
  ASSERT_TRUE(terminal.WaitFor("ready"));
  EXPECT_FALSE(terminal.Restored());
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
    RegisterTempFile(nullptr);
    ConsoleWrite("ready", 5);
    ConsoleFlush();
    for (;;) pause();
  });
  ASSERT_TRUE(terminal.WaitFor("ready"));
  kill(pid, SIGTERM);
  int status = WaitChild(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(FileExists(temp));
  EXPECT_TRUE(terminal.Restored());
}

}  // namespace
