// POSIX: the terminal (console output, the key poll and its input mode),
// the standard streams, the signals that end or stop the process and what
// they clean up, and the way out.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_internal.h"

using namespace posix;

namespace posix {

void FillSignalSet(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGQUIT);
  sigaddset(set, SIGTSTP);
  sigaddset(set, SIGCONT);
}

}  // namespace posix

namespace {

// ---------------------------------------------------------------------------
// Console output and the terminal mode.

constexpr int kNotOpened = -2;
int ConsoleFd = kNotOpened;      // -1: no console at all
bool ConsoleOnTerminal = false;  // false: the console is standard error
int StdOutIsTerminal = -1;       // -1: not yet known
int StdInIsTerminal = -1;

int TtyIn = kNotOpened;
struct termios SavedMode;
// Written from signal handlers too.
volatile sig_atomic_t ModeWanted = 0;   // the key poll asked for its input mode
volatile sig_atomic_t ModeApplied = 0;  // that mode is in effect now
// The files an ending signal deletes: slot 0 is the run's temporary file,
// the others are RegisterCleanupFile's.
const char* volatile FilesToDelete[1 + kMaxCleanupFiles] = {};
// HoldEndingSignals was called; the first ending signal since then.
volatile sig_atomic_t EndingHeld = 0;
volatile sig_atomic_t HeldSignal = 0;

bool IsForeground() {
  pid_t group = tcgetpgrp(TtyIn);
  return group < 0 || group == getpgrp();
}

int SetMode(const struct termios* mode) {
  int rc;
  do {
    rc = tcsetattr(TtyIn, TCSANOW, mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Puts the terminal into non-canonical, no-echo input when that is wanted
// and this process is in the foreground. Async-signal-safe.
void ApplyMode() {
  if (!ModeWanted || ModeApplied || TtyIn < 0 || !IsForeground()) return;
  struct termios mode;
  if (tcgetattr(TtyIn, &mode) != 0) return;
  SavedMode = mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  if (SetMode(&mode) == 0) ModeApplied = 1;
}

// Gives the terminal back the mode it had. Async-signal-safe.
void RestoreMode() {
  if (!ModeApplied) return;
  SetMode(&SavedMode);
  ModeApplied = 0;
}

void RestoreTerminal() {
  WithSignalsBlocked([] {
    ModeWanted = 0;
    RestoreMode();
  });
}

void AtExit() {
  ConsoleBufferEnd();
  RestoreTerminal();
}

void EnsureAtExit() { RegisterAtExitOnce(AtExit); }

// ---------------------------------------------------------------------------
// Key input.

unsigned char KeyQueue[256];
size_t KeyHead = 0;
size_t KeyTail = 0;

bool KeysEmpty() { return KeyHead == KeyTail; }

// Moves the bytes waiting at the terminal into the queue; never blocks.
void FillKeys() {
  if (KeyHead == KeyTail) KeyHead = KeyTail = 0;
  if (KeyTail == sizeof KeyQueue && KeyHead > 0) {
    memmove(KeyQueue, KeyQueue + KeyHead, KeyTail - KeyHead);
    KeyTail -= KeyHead;
    KeyHead = 0;
  }
  if (KeyTail == sizeof KeyQueue) return;
  long long n = ReadSome(TtyIn, KeyQueue + KeyTail, sizeof KeyQueue - KeyTail);
  if (n > 0) KeyTail += static_cast<size_t>(n);
}

// The next queued byte, fetching what the terminal holds when the queue is
// empty; -1 when there is none.
int NextKeyByte(bool take) {
  if (KeysEmpty()) FillKeys();
  if (KeysEmpty()) return -1;
  int c = KeyQueue[KeyHead];
  if (take) ++KeyHead;
  return c;
}

// Consumes the rest of an escape sequence whose ESC has been taken.
void SkipEscapeSequence() {
  int c = NextKeyByte(true);
  if (c == '[') {
    c = NextKeyByte(false);
    if (c == '[') {  // "ESC [ [ A": function keys of the Linux console
      NextKeyByte(true);
      NextKeyByte(true);
      return;
    }
    // Parameter and intermediate bytes, then one final byte.
    while ((c = NextKeyByte(true)) >= 0x20 && c <= 0x3f) {
    }
    while (c >= 0x20 && c <= 0x2f) c = NextKeyByte(true);
  } else if (c == 'O') {
    NextKeyByte(true);
  }
}

void OpenTtyIn() {
  TtyIn = open("/dev/tty", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (TtyIn < 0) {
    TtyIn = -1;
    return;
  }
  struct termios mode;
  if (tcgetattr(TtyIn, &mode) == 0) ModeWanted = 1;
}

// ---------------------------------------------------------------------------
// Signals.

// Deletes the registered files. Async-signal-safe.
void DeleteRegisteredFiles() {
  for (const char* volatile& slot : FilesToDelete) {
    const char* path = slot;
    if (path) unlink(path);
  }
}

void OnEndingSignal(int sig) {
  if (EndingHeld && sig != SIGQUIT) {
    if (HeldSignal == 0) HeldSignal = sig;
    return;
  }
  int saved = errno;
  RestoreMode();
  DeleteRegisteredFiles();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

void InstallHandler(int sig, void (*handler)(int), bool keepIgnored) {
  struct sigaction action;
  if (keepIgnored && sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  FillSignalSet(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

void OnStop(int) {
  int saved = errno;
  RestoreMode();
  signal(SIGTSTP, SIG_DFL);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, &old);
  raise(SIGTSTP);  // stops here until continued
  sigprocmask(SIG_SETMASK, &old, nullptr);
  InstallHandler(SIGTSTP, OnStop, false);
  ApplyMode();
  errno = saved;
}

void OnContinue(int) {
  int saved = errno;
  ApplyMode();
  errno = saved;
}

}  // namespace

bool WriteConsoleDevice(const char* data, size_t size) { return WriteAll(ConsoleFd, data, size); }

bool StdOutSharesConsole() {
  if (StdOutIsTerminal < 0) StdOutIsTerminal = isatty(STDOUT_FILENO) ? 1 : 0;
  // Standard error may be the same pipe or file as standard output.
  return StdOutIsTerminal != 0 || ConsoleFd == STDERR_FILENO;
}

void PrepareStdOut() {}

void StdOutBytes(const char* data, size_t size) { fwrite(data, 1, size, stdout); }

void SetFileToDelete(int slot, char* name) {
  const char* old = nullptr;
  // The signals are held back so that no handler reads a freed name.
  WithSignalsBlocked([&] {
    old = FilesToDelete[slot];
    FilesToDelete[slot] = name;
  });
  free(const_cast<char*>(old));
}

bool FileToDeleteSlotFree(int slot) { return FilesToDelete[slot] == nullptr; }

// ---------------------------------------------------------------------------
// Console.

namespace {

// The controlling terminal; without one, standard error when it is open.
void OpenConsole() {
  if (ConsoleFd != kNotOpened) return;
  EnsureAtExit();
  ConsoleFd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ConsoleOnTerminal = ConsoleFd >= 0;
  if (ConsoleFd >= 0) return;
  ConsoleFd = fcntl(STDERR_FILENO, F_GETFD) >= 0 ? STDERR_FILENO : -1;
}

}  // namespace

void ConsoleWrite(const char* data, size_t size) {
  OpenConsole();
  if (ConsoleFd < 0 || size == 0) return;
  ConsoleBufferWrite(data, size);
}

bool ConsoleIsTerminal() {
  OpenConsole();
  return ConsoleOnTerminal;
}

const char* StdOutPath() { return "/dev/stdout"; }

bool StdOutIsFileOf(long long number) {
  struct stat file, out;
  return number >= 0 && number <= INT_MAX && fstat(static_cast<int>(number), &file) == 0 &&
         fstat(STDOUT_FILENO, &out) == 0 && file.st_dev == out.st_dev && file.st_ino == out.st_ino;
}

bool StdOutRedirected() { return fcntl(STDOUT_FILENO, F_GETFD) >= 0 && !isatty(STDOUT_FILENO); }

int ConsolePollKey() {
  ConsoleFlush();
  if (TtyIn == kNotOpened) {
    EnsureAtExit();
    OpenTtyIn();
  }
  if (TtyIn < 0) return -1;
  if (!ModeApplied) WithSignalsBlocked(ApplyMode);
  // A process in the background reads nothing: the keys are not its own.
  if (KeysEmpty() && !IsForeground()) return -1;
  int c = NextKeyByte(true);
  if (c != kKeyEsc) return c;
  int next = NextKeyByte(false);
  if (next < 0 || next == kKeyEsc) return kKeyEsc;
  SkipEscapeSequence();
  return kOtherKey;
}

// ---------------------------------------------------------------------------
// Standard streams.

int StdInGetChar() {
  ConsoleFlush();
  // A read from the terminal waits for a whole, echoed line; the key poll
  // puts its own mode back at the next poll.
  if (StdInIsTerminal < 0) StdInIsTerminal = isatty(STDIN_FILENO) ? 1 : 0;
  if (ModeApplied && StdInIsTerminal) WithSignalsBlocked(RestoreMode);
  int c = getc(stdin);
  return c == EOF ? -1 : c;
}

void InstallSignalCleanup() {
  EnsureAtExit();
  InstallHandler(SIGINT, OnEndingSignal, true);
  InstallHandler(SIGTERM, OnEndingSignal, true);
  InstallHandler(SIGHUP, OnEndingSignal, true);
  InstallHandler(SIGQUIT, OnEndingSignal, true);
  InstallHandler(SIGTSTP, OnStop, true);
  InstallHandler(SIGCONT, OnContinue, false);
  // A write to a closed pipe or past the file size limit fails (EPIPE,
  // EFBIG) instead of ending the process: the write's failure is reported
  // and the run's files are cleaned up like after any other failed write.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void ProcessExit(int code) {
  StdOutFlush();
  RestoreTerminal();
  exit(code);
}

void HoldEndingSignals() { EndingHeld = 1; }

int EndingSignalHeld() { return HeldSignal; }

const char* EndingSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

void EndBySignal(int sig) {
  StdOutFlush();
  RestoreTerminal();
  WithSignalsBlocked(DeleteRegisteredFiles);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(ExitCodeOfSignal(sig));
}
