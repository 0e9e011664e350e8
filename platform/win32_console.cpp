// Win32: the console (output to the console window, the key poll), the
// standard streams, Ctrl-C and the other console events and the files they
// clean up, and the way out.
#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32_internal.h"

using namespace win32;

SRWLOCK win32::ReplaceLock = SRWLOCK_INIT;

namespace {

// ---------------------------------------------------------------------------
// Console output.

HANDLE const kNotOpened = nullptr;
HANDLE ConsoleHandle = kNotOpened;  // INVALID_HANDLE_VALUE: no console
bool ConsoleOnTerminal = false;     // false: the console is standard error
int StdOutIsConsole = -1;           // -1: not yet known

// The length of the UTF-8 sequence that lead starts, 0 for a byte that
// starts none.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Text for a console window, whose characters are UTF-16: the UTF-8 of the
// programs is written through the wide console call. A byte outside valid
// UTF-8 is taken in the console's own code page, as a byte-wise write would
// have shown it. A sequence cut at the end of one write waits for the next.
class ConsoleText {
 public:
  // Writes through h, a console; false when the console takes nothing.
  bool Write(HANDLE h, const char* data, size_t size) {
    std::string text(Held, HeldCount);
    text.append(data, size);
    HeldCount = 0;
    const size_t whole = WholeSequences(text);
    for (size_t i = whole; i < text.size(); ++i) Held[HeldCount++] = text[i];
    text.resize(whole);
    std::wstring wide;
    if (!ToWide(text.data(), text.size(), &wide)) Decode(text, &wide);
    for (size_t at = 0; at < wide.size();) {
      const DWORD part = wide.size() - at > 8192 ? 8192 : static_cast<DWORD>(wide.size() - at);
      DWORD written = 0;
      if (!WriteConsoleW(h, wide.data() + at, part, &written, nullptr) || written == 0)
        return false;
      at += written;
    }
    return true;
  }

 private:
  // How many bytes of text end before a sequence that the text cuts short.
  static size_t WholeSequences(const std::string& text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      return SequenceLength(c) > back ? text.size() - back : text.size();
    }
    return text.size();
  }

  // Text that is not all valid UTF-8, one sequence or byte at a time.
  static void Decode(const std::string& text, std::wstring* wide) {
    wide->clear();
    const UINT codePage = GetConsoleOutputCP();
    wchar_t units[4];
    for (size_t at = 0; at < text.size();) {
      const size_t length = SequenceLength(static_cast<unsigned char>(text[at]));
      int n = 0;
      if (length != 0 && at + length <= text.size()) {
        n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data() + at,
                                static_cast<int>(length), units, 4);
      }
      if (n > 0) {
        at += length;
      } else {
        n = MultiByteToWideChar(codePage, 0, text.data() + at, 1, units, 4);
        if (n <= 0) {
          units[0] = 0xFFFD;
          n = 1;
        }
        ++at;
      }
      wide->append(units, static_cast<size_t>(n));
    }
  }

  char Held[4] = {};
  size_t HeldCount = 0;
};

ConsoleText ConsoleDeviceText;
ConsoleText StdOutText;

// True when h is a console window (not a file, pipe or other device).
bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}
int ConsoleDeviceIsWindow = -1;  // -1: not yet known
int StdOutIsWindow = -1;

void AtExit() { ConsoleBufferEnd(); }

// ---------------------------------------------------------------------------
// Key input.

int ConsoleInput = -1;  // -1: not yet known, 0: no console to read, 1: there is one

bool HasConsoleInput() {
  if (ConsoleInput < 0) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ConsoleInput = in != INVALID_HANDLE_VALUE ? 1 : 0;
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  }
  return ConsoleInput == 1;
}

// ---------------------------------------------------------------------------
// Signals: Ctrl-C, Ctrl-Break and the closing of the console window.

// The handler runs on a thread of its own; the lock keeps the names alive
// while it deletes the files. Slot 0 is the run's temporary file, the others
// are RegisterCleanupFile's.
SRWLOCK TempFileLock = SRWLOCK_INIT;
char* FilesToDelete[1 + kMaxCleanupFiles] = {};
// HoldEndingSignals was called; the first Ctrl-C or Ctrl-Break since then,
// as SIGINT (2) or SIGBREAK (21).
volatile LONG EndingHeld = 0;
volatile LONG HeldSignal = 0;

void DeleteRegisteredFiles() {
  AcquireSRWLockExclusive(&TempFileLock);
  for (char* path : FilesToDelete) {
    if (path) DeleteNamed(path);
  }
  ReleaseSRWLockExclusive(&TempFileLock);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (EndingHeld && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)) {
    InterlockedCompareExchange(&HeldSignal, event == CTRL_C_EVENT ? 2 : 21, 0);
    return TRUE;  // the process goes on to a point where it can stop
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // A copy being replaced is finished first, and no other is begun.
      AcquireSRWLockExclusive(&ReplaceLock);
      DeleteRegisteredFiles();
      break;
    default:
      break;
  }
  return FALSE;  // the next handler, finally the system's, ends the process
}

}  // namespace

bool WriteConsoleDevice(const char* data, size_t size) {
  if (ConsoleDeviceIsWindow < 0) ConsoleDeviceIsWindow = IsConsole(ConsoleHandle) ? 1 : 0;
  if (ConsoleDeviceIsWindow == 1) return ConsoleDeviceText.Write(ConsoleHandle, data, size);
  while (size > 0) {
    DWORD part = size > 65536 ? 65536 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(ConsoleHandle, data, part, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

bool StdOutSharesConsole() {
  if (StdOutIsConsole < 0) {
    StdOutIsConsole = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR ? 1 : 0;
  }
  // Standard error may be the same pipe or file as standard output.
  return StdOutIsConsole != 0 || (ConsoleHandle != kNotOpened && !ConsoleOnTerminal);
}

// Standard output goes to binary mode before its first byte, so that the CR
// LF written by this layer is not translated a second time.
void PrepareStdOut() {
  fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  StdOutIsWindow = IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) ? 1 : 0;
}

// Bytes to a file or pipe go out as they are; to a console window as its
// characters.
void StdOutBytes(const char* data, size_t size) {
  if (StdOutIsWindow == 1) {
    fflush(stdout);
    if (StdOutText.Write(GetStdHandle(STD_OUTPUT_HANDLE), data, size)) return;
    StdOutIsWindow = 0;
  }
  fwrite(data, 1, size, stdout);
}

// ---------------------------------------------------------------------------
// Console.

namespace {

// The console window; without one, standard error when it is open.
void OpenConsole() {
  if (ConsoleHandle != kNotOpened) return;
  RegisterAtExitOnce(AtExit);
  ConsoleHandle = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ConsoleOnTerminal = ConsoleHandle != INVALID_HANDLE_VALUE;
  if (ConsoleOnTerminal) return;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN) {
    ConsoleHandle = err;
  }
}

}  // namespace

void ConsoleWrite(const char* data, size_t size) {
  OpenConsole();
  if (ConsoleHandle == INVALID_HANDLE_VALUE || size == 0) return;
  ConsoleBufferWrite(data, size);
}

bool ConsoleIsTerminal() {
  OpenConsole();
  return ConsoleOnTerminal;
}

const char* StdOutPath() { return nullptr; }

bool StdOutIsFileOf(long long number) {
  if (number < 0 || number > INT_MAX) return false;
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(static_cast<int>(number)));
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (file == INVALID_HANDLE_VALUE || out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!GetFileInformationByHandle(file, &a) || !GetFileInformationByHandle(out, &b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool StdOutRedirected() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(out);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

int ConsolePollKey() {
  ConsoleFlush();
  if (!HasConsoleInput() || !_kbhit()) return -1;
  int c = _getch();
  if (c == 0 || c == 0xE0) {
    // An extended key sends its code right after the prefix; a 224 typed as
    // a character of the code page has nothing after it.
    if (_kbhit()) _getch();
    return kOtherKey;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Standard streams.

int StdInGetChar() {
  ConsoleFlush();
  int c = getc(stdin);
  return c == EOF ? -1 : c;
}

// ---------------------------------------------------------------------------
// The files a console event deletes, and the way out.

void SetFileToDelete(int slot, char* name) {
  AcquireSRWLockExclusive(&TempFileLock);
  char* old = FilesToDelete[slot];
  FilesToDelete[slot] = name;
  ReleaseSRWLockExclusive(&TempFileLock);
  free(old);
}

bool FileToDeleteSlotFree(int slot) {
  AcquireSRWLockShared(&TempFileLock);
  const bool empty = FilesToDelete[slot] == nullptr;
  ReleaseSRWLockShared(&TempFileLock);
  return empty;
}

void InstallSignalCleanup() {
  RegisterAtExitOnce(AtExit);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void ProcessExit(int code) {
  StdOutFlush();
  exit(code);
}

void HoldEndingSignals() { InterlockedExchange(&EndingHeld, 1); }

int EndingSignalHeld() { return static_cast<int>(HeldSignal); }

const char* EndingSignalName(int signal) { return signal == 21 ? "Ctrl-Break" : "Ctrl-C"; }

void EndBySignal(int signal) {
  StdOutFlush();
  DeleteRegisteredFiles();
  ExitProcess(static_cast<UINT>(ExitCodeOfSignal(signal)));
}
