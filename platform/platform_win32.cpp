// Win32 implementation of the platform services, built with MinGW-w64 on
// the Microsoft C run-time library.
#define _CRT_RAND_S  // rand_s in <stdlib.h>
#include "platform/native.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <conio.h>
#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// What the run-time library splits the command line with (msvcrt.dll).
struct StartupInfo {
  int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                                      int wildcards, StartupInfo* startup);
extern "C" int _dowildcard;

using namespace native;

const char kPathSeparator = '\\';
const size_t kLongestPath = 260;
const bool kNamesMayHoldCtrlZ = false;

namespace {

// ---------------------------------------------------------------------------
// Names: UTF-8 inside the programs, UTF-16 for the system. A name is
// converted exactly or not at all: never to a best-fit or "?" spelling.

// The UTF-16 of size bytes of UTF-8 text; false (errno EILSEQ) when the text
// is not valid UTF-8.
bool ToWide(const char* text, size_t size, std::wstring* wide) {
  wide->clear();
  if (size == 0) return true;
  if (size > static_cast<size_t>(INT_MAX)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int length = static_cast<int>(size);
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
  if (n <= 0) {
    errno = EILSEQ;
    return false;
  }
  wide->resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, &(*wide)[0], n);
  return true;
}

// The UTF-8 of length UTF-16 units; false when they hold an unpaired
// surrogate, which no UTF-8 can carry.
bool ToUtf8(const wchar_t* text, size_t length, std::string* utf8) {
  utf8->clear();
  if (length == 0) return true;
  if (length > static_cast<size_t>(INT_MAX)) return false;
  const int size = static_cast<int>(length);
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  utf8->resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, size, &(*utf8)[0], n, nullptr, nullptr);
  return true;
}

bool ToUtf8(const std::wstring& text, std::string* utf8) {
  return ToUtf8(text.data(), text.size(), utf8);
}

// errno for the system's error code.
void SetErrno(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    default:
      errno = EINVAL;
      break;
  }
}

// Paths this long or longer go to the system with the "\\?\" prefix, which
// lifts the classic limit (MAX_PATH, less room for a short name in a
// directory's path).
constexpr size_t kPlainPathLimit = MAX_PATH - 12;

const wchar_t kLongPrefix[] = L"\\\\?\\";
const wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";

bool StartsWith(const std::wstring& text, const wchar_t* start) {
  return text.compare(0, wcslen(start), start) == 0;
}

// The whole path that the system makes of path ("." and ".." resolved,
// separators made "\"), or path itself when it cannot.
std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n == 0) break;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.assign(n, L'\0');
  }
  return path;
}

// path as the system calls take it: UTF-16, and a path too long for the
// plain form made whole and given the "\\?\" prefix (which also turns off the
// system's own clean-up of "." and ".."). false, errno EILSEQ, when path is
// not valid UTF-8.
bool SystemPath(const char* path, std::wstring* wide) {
  if (!ToWide(path, strlen(path), wide)) return false;
  if (wide->size() < kPlainPathLimit || StartsWith(*wide, kLongPrefix)) return true;
  const std::wstring full = FullPath(*wide);
  if (StartsWith(full, L"\\\\.\\") || StartsWith(full, kLongPrefix)) {
    *wide = full;
  } else if (StartsWith(full, L"\\\\")) {
    *wide = kLongUncPrefix + full.substr(2);
  } else {
    *wide = kLongPrefix + full;
  }
  return true;
}

// path without a "\\?\" prefix ("\\?\UNC\server" as "\\server").
std::wstring PlainPath(const std::wstring& path) {
  if (StartsWith(path, kLongUncPrefix)) return L"\\\\" + path.substr(wcslen(kLongUncPrefix));
  if (StartsWith(path, kLongPrefix)) return path.substr(wcslen(kLongPrefix));
  return path;
}

// Names compare as the file system does: without regard to case.
bool SameName(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength) {
  if (aLength > static_cast<size_t>(INT_MAX) || bLength > static_cast<size_t>(INT_MAX))
    return false;
  return CompareStringOrdinal(a, static_cast<int>(aLength), b, static_cast<int>(bLength), TRUE) ==
         CSTR_EQUAL;
}

// Where the last name of a whole path starts.
size_t LastNameAt(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? 0 : separator + 1;
}

// A file's volume serial number and file index. The serial is taken one up,
// so that no identity read here is all zeros (which means "not known").
FileIdentity IdentityOf(DWORD volumeSerial, uint64_t fileIndex) {
  FileIdentity id;
  if (fileIndex == 0) return id;  // the file system gives none
  id.device = static_cast<uint64_t>(volumeSerial) + 1;
  id.inode = fileIndex;
  return id;
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return IdentityOf(info.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// A file's times as the walk and the checked open compare them: the last
// write, in the system's 100 ns ticks (the status-change time is not kept).
FileTimes TimesOf(uint64_t lastWriteTicks) {
  FileTimes times;
  times.modifiedSeconds = static_cast<int64_t>(lastWriteTicks / 10000000);
  times.modifiedNanoseconds = static_cast<uint32_t>(lastWriteTicks % 10000000 * 100);
  return times;
}

FileTimes TimesOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return TimesOf(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                 info.ftLastWriteTime.dwLowDateTime);
}

uint64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The identity of what path leads to, links followed; false when it cannot
// be opened or read.
bool FollowedIdentity(const std::wstring& path, FileIdentity* identity) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (read) *identity = IdentityOf(info);
  return read;
}

// True when the open handle h is the entry that path names, not what a link
// at path leads to. Opened with FILE_FLAG_OPEN_REPARSE_POINT, a link is the
// handle itself on Windows; some hosts (Wine) follow a symbolic link to a
// file all the same and show it as a plain file, but the handle's final path
// is then the target's: another name, or the same name in another directory.
bool HandleIsEntry(HANDLE h, const std::wstring& path) {
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    n = GetFinalPathNameByHandleW(h, &final[0], static_cast<DWORD>(final.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < final.size()) break;
    final.assign(n, L'\0');
  }
  // A file system that cannot tell has not followed anything either.
  if (n == 0 || n >= final.size()) return true;
  final.resize(n);
  final = PlainPath(final);
  const std::wstring named = PlainPath(FullPath(path));
  if (SameName(final.data(), final.size(), named.data(), named.size())) return true;
  // Another spelling of the same place (a drive of its own for a folder, a
  // linked folder on the way) keeps the entry's own name and folder.
  const size_t finalName = LastNameAt(final);
  const size_t namedName = LastNameAt(named);
  if (finalName == 0 || namedName == 0 ||
      !SameName(final.data() + finalName, final.size() - finalName, named.data() + namedName,
                named.size() - namedName)) {
    return false;
  }
  FileIdentity finalDir;
  FileIdentity namedDir;
  return FollowedIdentity(final.substr(0, finalName), &finalDir) &&
         FollowedIdentity(named.substr(0, namedName), &namedDir) && !(finalDir == FileIdentity()) &&
         finalDir == namedDir;
}

// Opens path (UTF-8) with CreateFileW; INVALID_HANDLE_VALUE, errno set, on
// failure.
HANDLE OpenNamed(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  std::wstring wide;
  if (!SystemPath(path, &wide)) return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) SetErrno(GetLastError());
  return h;
}

// A run-time library handle that owns h, or -1 (h closed then).
int LibraryHandle(HANDLE h, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

// ---------------------------------------------------------------------------
// Console output.

HANDLE const kNotOpened = nullptr;
HANDLE ConsoleHandle = kNotOpened;  // INVALID_HANDLE_VALUE: no console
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

// Deletes the file named path (UTF-8); false when it cannot.
bool DeleteNamed(const char* path) {
  std::wstring wide;
  return SystemPath(path, &wide) && DeleteFileW(wide.c_str()) != 0;
}

// The handler runs on a thread of its own; the lock keeps the names alive
// while it deletes the files. Slot 0 is the run's temporary file, the others
// are RegisterCleanupFile's.
SRWLOCK TempFileLock = SRWLOCK_INIT;
char* FilesToDelete[1 + kMaxCleanupFiles] = {};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      AcquireSRWLockExclusive(&TempFileLock);
      for (char* path : FilesToDelete) {
        if (path) DeleteNamed(path);
      }
      ReleaseSRWLockExclusive(&TempFileLock);
      break;
    default:
      break;
  }
  return FALSE;  // the next handler, finally the system's, ends the process
}

// ---------------------------------------------------------------------------
// Directories.

// An open directory: its handle, read in batches of entries.
struct DirState final : public NativeState {
  DirState() : NativeState(Kind::kDirectory) {}
  ~DirState() override {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  int CloseWith(long long) override {
    const bool closed = CloseHandle(handle) != 0;
    handle = INVALID_HANDLE_VALUE;
    return closed ? 0 : -1;
  }

  std::string path;  // the directory's whole path
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD volumeSerial = 0;
  bool started = false;
  bool done = false;
  size_t next = 0;  // where the next entry of the batch starts
  size_t end = 0;   // 0: the batch is used up
  alignas(8) unsigned char batch[16384];
};

// A directory remembered by its whole path.
struct SavedDir final : public NativeState {
  SavedDir() : NativeState(Kind::kSavedDirectory) {}
  int CloseWith(long long) override { return 0; }
  std::string path;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAbsolute(const char* path) {
  return IsSeparator(path[0]) || (path[0] != '\0' && path[1] == ':');
}

void AppendName(std::string* path, const char* name) {
  if (path->empty() || !IsSeparator(path->back())) path->push_back('\\');
  path->append(name);
}

uint64_t SyntheticDirs = 0;

// A directory whose identity cannot be read gets one of its own that matches
// no other.
FileIdentity SyntheticIdentity() {
  FileIdentity id;
  id.device = ~uint64_t(0);
  id.inode = ++SyntheticDirs;
  return id;
}

// One exclusive create of a temporary name.
TempAttempt CreateTempNamed(const char* path, int* handle) {
  // Delete sharing lets the console event handler remove the file while
  // the run still has it open.
  std::wstring wide;
  if (!SystemPath(path, &wide)) return TempAttempt::kUnusableDir;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    *handle = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (*handle >= 0) return TempAttempt::kCreated;
    CloseHandle(h);
    DeleteFileW(wide.c_str());
    return TempAttempt::kFailed;
  }
  DWORD error = GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return TempAttempt::kTaken;
  // A directory or a file being deleted under the name: taken, go on.
  if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES)
    return TempAttempt::kTaken;
  bool directory = error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ||
                   error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_NAME ||
                   error == ERROR_DIRECTORY || error == ERROR_WRITE_PROTECT ||
                   error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_DRIVE ||
                   error == ERROR_NOT_READY || error == ERROR_BAD_NETPATH;
  return directory ? TempAttempt::kUnusableDir : TempAttempt::kFailed;
}

}  // namespace

// ---------------------------------------------------------------------------
// What platform_shared.cpp asks of this platform.

// Writes to a run-time library handle, in parts the library accepts.
bool native::WriteAll(int handle, const char* data, size_t size) {
  while (size > 0) {
    unsigned part = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    int n = _write(handle, data, part);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

long long native::ReadSome(int handle, void* buffer, size_t size) {
  unsigned part = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  return _read(handle, buffer, part);
}

int native::CloseDescriptor(int handle) { return _close(handle); }

uint64_t native::RandomNumber() {
  unsigned int high = 0;
  unsigned int low = 0;
  if (rand_s(&high) != 0 || rand_s(&low) != 0) {
    // Without the system's generator: the clock and the process, mixed.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull ^ GetCurrentProcessId();
  }
  return (static_cast<uint64_t>(high) << 32) | low;
}

int native::OpenListFile(const char* path, StatusKind*) {
  HANDLE h = OpenNamed(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) == FILE_TYPE_DISK &&
      (!GetFileInformationByHandle(h, &info) ||
       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    CloseHandle(h);
    errno = EISDIR;
    return -1;
  }
  return LibraryHandle(h, _O_RDONLY | _O_BINARY);
}

void native::WriteConsoleDevice(const char* data, size_t size) {
  if (ConsoleDeviceIsWindow < 0) ConsoleDeviceIsWindow = IsConsole(ConsoleHandle) ? 1 : 0;
  if (ConsoleDeviceIsWindow == 1) {
    ConsoleDeviceText.Write(ConsoleHandle, data, size);
    return;
  }
  while (size > 0) {
    DWORD part = size > 65536 ? 65536 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(ConsoleHandle, data, part, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

bool native::StdOutSharesConsole() {
  if (StdOutIsConsole < 0) {
    StdOutIsConsole = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR ? 1 : 0;
  }
  return StdOutIsConsole != 0;
}

// Standard output goes to binary mode before its first byte, so that the CR
// LF written by this layer is not translated a second time.
void native::PrepareStdOut() {
  fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  StdOutIsWindow = IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) ? 1 : 0;
}

// Bytes to a file or pipe go out as they are; to a console window as its
// characters.
void native::StdOutBytes(const char* data, size_t size) {
  if (StdOutIsWindow == 1) {
    fflush(stdout);
    if (StdOutText.Write(GetStdHandle(STD_OUTPUT_HANDLE), data, size)) return;
    StdOutIsWindow = 0;
  }
  fwrite(data, 1, size, stdout);
}

// ---------------------------------------------------------------------------
// Console.

void ConsoleWrite(const char* data, size_t size) {
  if (ConsoleHandle == kNotOpened) {
    RegisterAtExitOnce(AtExit);
    ConsoleHandle = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (ConsoleHandle == INVALID_HANDLE_VALUE || size == 0) return;
  ConsoleBufferWrite(data, size);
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
// File handles.

// The handle is opened in binary mode and this layer turns LF into CR LF, so
// that a log written here is byte for byte the log written on POSIX (the
// library's own text mode would also drop a Ctrl-Z found at the end of an
// existing file).
int native::FileOpenAppendText(const char* path) {
  HANDLE h = OpenNamed(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = LibraryHandle(h, _O_RDWR | _O_APPEND | _O_BINARY);
  return fd < 0 ? -1 : fd;
}

int native::FileOpenRead(const char* path) {
  HANDLE h = OpenNamed(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // Only a file on disk: a device name put where a file was must not block
  // the reader.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    errno = EINVAL;
    return -1;
  }
  return LibraryHandle(h, _O_RDONLY | _O_BINARY);
}

int native::FileOpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                             const FileTimes& times, bool* changed) {
  *changed = false;
  std::wstring wide;
  if (!SystemPath(path, &wide)) return -1;
  // A link at the name is opened itself, and is not the file recorded.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrno(GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    CloseHandle(h);
    return -1;
  }
  const bool recorded =
      GetFileType(h) == FILE_TYPE_DISK &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      SizeOf(info) == size && (identity == FileIdentity() || IdentityOf(info) == identity) &&
      (!times.Known() || TimesOf(info) == times) && HandleIsEntry(h, wide);
  if (!recorded) {
    CloseHandle(h);
    *changed = true;
    return -1;
  }
  return LibraryHandle(h, _O_RDONLY | _O_BINARY);
}

// Every name is opened whole: a handle of its directory would save nothing
// that the checks of the whole name do not spend again.
int native::DirOpenHeld(const char*) { return -1; }

int native::FileOpenRecordedAt(int, const char* path, size_t, const FileIdentity& identity,
                               uint64_t size, const FileTimes& times, bool* changed) {
  return FileOpenRecorded(path, identity, size, times, changed);
}

bool native::StorageTurns(const char*) { return false; }

bool native::FileUnchanged(int handle, uint64_t size, const FileTimes& times) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(handle));
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
         SizeOf(info) == size && (!times.Known() || TimesOf(info) == times);
}

long long native::FileEndOffset(int handle) {
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(handle))) != FILE_TYPE_DISK) return -1;
  return _filelengthi64(handle);
}

int native::FileTruncate(int handle, uint64_t size) {
  if (size > static_cast<uint64_t>(LLONG_MAX)) return -1;
  return _chsize_s(handle, static_cast<long long>(size)) == 0 ? 0 : -1;
}

int native::FileCreateTemp(const char* dir, const char* prefix, std::string* name) {
  // GetTempPathW answers with TMP or TEMP even when that directory is
  // missing, so the user's and the system's own temporary directories follow.
  wchar_t buffer[MAX_PATH + 1];
  std::string own;
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH || !ToUtf8(buffer, length, &own)) own.clear();
  std::string local;
  if (GetEnvironment("LOCALAPPDATA", &local) && !local.empty()) local += "\\Temp";
  std::string system;
  const UINT windowsLength = GetWindowsDirectoryW(buffer, MAX_PATH + 1);
  if (windowsLength != 0 && windowsLength <= MAX_PATH && ToUtf8(buffer, windowsLength, &system))
    system += "\\Temp";
  const char* dirs[] = {dir, own.c_str(), local.c_str(), system.c_str()};
  return CreateTempInFirstUsable(dirs, sizeof dirs / sizeof dirs[0], prefix, name, CreateTempNamed);
}

long long native::FileReadAt(int handle, void* buffer, size_t size, uint64_t offset) {
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return -1;
  long long position = _lseeki64(handle, 0, SEEK_CUR);
  if (position < 0) return -1;
  if (_lseeki64(handle, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  long long n = ReadHandle(handle, buffer, size);
  if (_lseeki64(handle, position, SEEK_SET) != position) return -1;
  return n;
}

long long native::FileReadEndAt(int handle, void* buffer, size_t size, uint64_t offset) {
  return FileReadAt(handle, buffer, size + 1, offset);
}

int native::FileDelete(const char* path) { return DeleteNamed(path) ? 0 : -1; }

int native::FileDeleteListed(const char* path) {
  std::wstring wide;
  if (!SystemPath(path, &wide)) return -1;
  // The entry itself is opened, never what a link leads to, and deleted by
  // that handle, so that no other file can take its name in between.
  HANDLE h =
      CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity followed;
  // A directory, a link and a read-only file are refused; so is a name that
  // leads elsewhere when followed (a host that follows links anyway shows
  // that in the handle's path).
  bool deletable =
      GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY)) == 0 &&
      FollowedIdentity(wide, &followed) && followed == IdentityOf(info) && HandleIsEntry(h, wide);
  if (deletable) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    deletable =
        SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
  }
  CloseHandle(h);
  return deletable ? 0 : -1;
}

int native::FileCreateBeside(const char* path, std::string* tempName, int* heldDir) {
  tempName->clear();
  *heldDir = -1;  // no directory is held: the names are whole
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsSeparator(*p) || (*p == ':' && p == path + 1)) name = p + 1;
  }
  if (!IsFileName(name)) return -1;
  // Anything at the name, a link or a directory too, is refused.
  std::wstring wide;
  if (!SystemPath(path, &wide)) return -1;
  if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() != ERROR_FILE_NOT_FOUND) {
    errno = EEXIST;
    return -1;
  }
  std::string dir(path, static_cast<size_t>(name - path));
  if (dir.empty()) dir = ".";
  return CreateBesideIn(dir, name, tempName, CreateTempNamed);
}

int native::FileRenameNoReplace(const char* from, const char* to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing file at to is kept.
  std::wstring wideFrom;
  std::wstring wideTo;
  if (!SystemPath(from, &wideFrom) || !SystemPath(to, &wideTo)) return -1;
  return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), 0) ? 0 : -1;
}

int native::FileRenameBeside(int, const char* tempName, const char* path) {
  return FileRenameNoReplace(tempName, path);
}

int native::FileDeleteBeside(int, const char* tempName) { return FileDelete(tempName); }

// ---------------------------------------------------------------------------
// Reclaiming the space of copies: hard links.

namespace {

// A handle closed when the object goes away.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = INVALID_HANDLE_VALUE) : H(h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return H; }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
    H = h;
  }

 private:
  HANDLE H;
};

ReplaceOutcome FailedWith(DWORD error) {
  ReplaceOutcome outcome;
  outcome.result = ReplaceResult::kFailed;
  SetErrno(error);
  outcome.detail = strerror(errno);
  return outcome;
}

// True when info is of a plain file of the record's size, identity and
// times.
bool MatchesRecord(const BY_HANDLE_FILE_INFORMATION& info, const RecordedName& file) {
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         SizeOf(info) == file.size &&
         (file.identity == FileIdentity() || IdentityOf(info) == file.identity) &&
         (!file.times.Known() || TimesOf(info) == file.times);
}

// Opens the recorded file for reading, letting nobody write it while it is
// held, and checks it; *info is filled. INVALID_HANDLE_VALUE when it cannot
// be opened or is not as recorded.
HANDLE OpenHeld(const RecordedName& file, const std::wstring& wide,
                BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, info) ||
      !MatchesRecord(*info, file) || !HandleIsEntry(h, wide)) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// The bytes the file system holds for the open file.
uint64_t AllocatedBytes(HANDLE h) {
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) return 0;
  return static_cast<uint64_t>(standard.AllocationSize.QuadPart);
}

}  // namespace

ReplaceOutcome native::FileLinkOver(const RecordedName& kept, const RecordedName& copy,
                                    const ReplaceGate& gate) {
  std::wstring keptWide, copyWide;
  if (!SystemPath(kept.path, &keptWide)) return OutcomeOf(ReplaceResult::kKeptChanged);
  if (!SystemPath(copy.path, &copyWide)) return OutcomeOf(ReplaceResult::kChanged);
  BY_HANDLE_FILE_INFORMATION keptInfo, copyInfo;
  OwnedHandle keptHandle(OpenHeld(kept, keptWide, &keptInfo));
  if (keptHandle.get() == INVALID_HANDLE_VALUE) return OutcomeOf(ReplaceResult::kKeptChanged);
  OwnedHandle copyHandle(OpenHeld(copy, copyWide, &copyInfo));
  if (copyHandle.get() == INVALID_HANDLE_VALUE) return OutcomeOf(ReplaceResult::kChanged);
  if (IdentityOf(keptInfo) == IdentityOf(copyInfo)) return OutcomeOf(ReplaceResult::kAlreadyOne);
  if (keptInfo.dwVolumeSerialNumber != copyInfo.dwVolumeSerialNumber)
    return OutcomeOf(ReplaceResult::kOtherFileSystem);
  // Read-only or not is what a hard link would change here.
  if ((keptInfo.dwFileAttributes & FILE_ATTRIBUTE_READONLY) !=
      (copyInfo.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    return OutcomeOf(ReplaceResult::kOtherOwnership);
  const uint64_t freed = copyInfo.nNumberOfLinks == 1 ? AllocatedBytes(copyHandle.get()) : 0;
  if (gate) {
    const Status passed = gate(copy.path);
    if (!passed.ok()) return FailedWith(ERROR_GEN_FAILURE);
  }

  std::wstring temp;
  DWORD error = ERROR_ALREADY_EXISTS;
  for (unsigned number = 1; number < 1000 && error == ERROR_ALREADY_EXISTS; ++number) {
    temp = copyWide + L".~" + std::to_wstring(number);
    error =
        CreateHardLinkW(temp.c_str(), keptWide.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
  }
  if (error == ERROR_NOT_SAME_DEVICE) return OutcomeOf(ReplaceResult::kOtherFileSystem);
  if (error != ERROR_SUCCESS) return FailedWith(error);
  // Nobody could write either file while they were held; checked once more
  // before the copy is let go and replaced.
  BY_HANDLE_FILE_INFORMATION now;
  if (!GetFileInformationByHandle(keptHandle.get(), &now) || SizeOf(now) != kept.size ||
      (kept.times.Known() && !(TimesOf(now) == kept.times))) {
    DeleteFileW(temp.c_str());
    return OutcomeOf(ReplaceResult::kKeptChanged);
  }
  if (!GetFileInformationByHandle(copyHandle.get(), &now) || !MatchesRecord(now, copy)) {
    DeleteFileW(temp.c_str());
    return OutcomeOf(ReplaceResult::kChanged);
  }
  copyHandle.reset();
  if (!MoveFileExW(temp.c_str(), copyWide.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD failure = GetLastError();
    DeleteFileW(temp.c_str());
    return FailedWith(failure);
  }
  return OutcomeOf(ReplaceResult::kReplaced, freed);
}

// Sharing extents (block cloning) copies without comparing: it is not used
// here, so every file system counts as one that cannot share them.
ReplaceOutcome native::FileShareExtents(const RecordedName&, const RecordedName&,
                                        const ReplaceGate&) {
  return OutcomeOf(ReplaceResult::kCannotShare);
}

bool native::PathTaken(const char* path) {
  std::wstring wide;
  return SystemPath(path, &wide) && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---------------------------------------------------------------------------
// Directories.

std::unique_ptr<NativeState> native::DirOpen(const NativeState* parent, const char* name,
                                             FileIdentity* identity, long long* number) {
  std::string path;
  bool current = strcmp(name, ".") == 0;
  if (IsAbsolute(name)) {
    path = name;
    current = false;
  } else {
    if (parent == nullptr) {
      if (!GetCurrentDir(&path)) return nullptr;
    } else {
      path = static_cast<const DirState*>(parent)->path;
    }
    if (!current) AppendName(&path, name);
  }
  std::wstring wide;
  if (!SystemPath(path.c_str(), &wide)) return nullptr;
  // A junction or symbolic link is not followed; the current directory,
  // entered already, is taken as it is. Some hosts (Wine) mark a linked
  // directory only in its attributes and open its target all the same.
  if (!current) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      SetErrno(GetLastError());
      return nullptr;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      errno = ELOOP;
      return nullptr;
    }
  }
  HANDLE h = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (current ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrno(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = GetFileInformationByHandle(h, &info) != 0;
  int error = 0;
  if (read && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = ENOTDIR;
  } else if (!current && read &&
             ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
              !HandleIsEntry(h, wide))) {
    error = ELOOP;
  }
  std::unique_ptr<DirState> dir(error == 0 ? new (std::nothrow) DirState : nullptr);
  if (!dir) {
    CloseHandle(h);
    errno = error != 0 ? error : ENOMEM;
    return nullptr;
  }
  dir->path.swap(path);
  dir->handle = h;
  dir->volumeSerial = read ? info.dwVolumeSerialNumber : 0;
  if (identity) {
    *identity = read ? IdentityOf(info) : FileIdentity();
    if (*identity == FileIdentity()) *identity = SyntheticIdentity();
  }
  *number = -1;
  return dir;
}

namespace {

// The identity of the directory at path, links followed; one of no other
// directory when it cannot be read.
FileIdentity DirectoryIdentity(const std::string& path) {
  FileIdentity id;
  std::wstring wide;
  if (!SystemPath(path.c_str(), &wide) || !FollowedIdentity(wide, &id) || id == FileIdentity())
    id = SyntheticIdentity();
  return id;
}

}  // namespace

std::vector<FileIdentity> native::CurrentDirChain(bool* whole) {
  std::vector<FileIdentity> chain;
  *whole = false;
  std::string path;
  if (!GetCurrentDir(&path)) return chain;
  // From the whole path up, one directory less each time, to its root.
  for (;;) {
    chain.push_back(DirectoryIdentity(path));
    size_t cut = path.size();
    while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
    if (cut == 0 || cut == path.size()) break;
    // Keep the separator of a root ("C:\\", "\\").
    const bool root = cut == 1 || (cut == 3 && path[1] == ':');
    path.resize(root ? cut : cut - 1);
  }
  *whole = true;
  return chain;
}

std::vector<OverlayMount> native::ReadOverlayMounts() { return {}; }

std::vector<FileIdentity> native::MountedWithin(const std::string&, const FileIdentity&) {
  return {};
}

int native::DirNext(NativeState* state, DirEntry* entry) {
  DirState* dir = static_cast<DirState*>(state);
  if (!dir) {
    errno = EBADF;
    return -1;
  }
  if (dir->end == 0) {
    if (dir->done) return 0;
    // The first read starts at the directory's first entry.
    const FILE_INFO_BY_HANDLE_CLASS batch =
        dir->started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
    dir->started = true;
    if (!GetFileInformationByHandleEx(dir->handle, batch, dir->batch, sizeof dir->batch)) {
      const DWORD error = GetLastError();
      dir->done = true;
      if (error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND) return 0;
      SetErrno(error);
      return -1;
    }
    dir->next = 0;
    dir->end = sizeof dir->batch;
  }
  const FILE_ID_BOTH_DIR_INFO* info =
      reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(dir->batch + dir->next);
  if (info->NextEntryOffset == 0) {
    dir->end = 0;
  } else {
    dir->next += info->NextEntryOffset;
  }
  const size_t length = info->FileNameLength / sizeof(wchar_t);
  entry->nameExact = ToUtf8(info->FileName, length, &entry->name);
  if (!entry->nameExact) {
    // Shown with U+FFFD for what UTF-8 cannot carry; never reached by it.
    const int n = WideCharToMultiByte(CP_UTF8, 0, info->FileName, static_cast<int>(length), nullptr,
                                      0, nullptr, nullptr);
    entry->name.assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
      WideCharToMultiByte(CP_UTF8, 0, info->FileName, static_cast<int>(length), &entry->name[0], n,
                          nullptr, nullptr);
    }
  }
  entry->kind = EntryKind::kOther;
  entry->size = 0;
  entry->identity = FileIdentity();
  entry->links = 1;
  entry->times = FileTimes();
  const DWORD attributes = info->FileAttributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return 1;  // never walked nor recorded
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry->kind = EntryKind::kDirectory;
  } else {
    entry->kind = EntryKind::kFile;
    entry->size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
    entry->identity = IdentityOf(dir->volumeSerial, static_cast<uint64_t>(info->FileId.QuadPart));
    entry->times = TimesOf(static_cast<uint64_t>(info->LastWriteTime.QuadPart));
  }
  return 1;
}

bool native::GetCurrentDir(std::string* path) {
  std::wstring wide(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(wide.size()), &wide[0]);
    if (n == 0) return false;
    if (n < wide.size()) {
      wide.resize(n);
      return ToUtf8(wide, path);
    }
    wide.assign(n, L'\0');
  }
  return false;
}

int native::ChangeDir(const char* path) {
  std::wstring wide;
  if (!ToWide(path, strlen(path), &wide)) return -1;
  if (!SetCurrentDirectoryW(wide.c_str())) {
    SetErrno(GetLastError());
    return -1;
  }
  // The drive's own current directory, as the run-time library keeps it,
  // for a later change of drive.
  std::wstring now(MAX_PATH + 1, L'\0');
  const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(now.size()), &now[0]);
  if (n >= 2 && n < now.size() && now[1] == L':') {
    now.resize(n);
    const wchar_t name[] = {L'=', static_cast<wchar_t>(towupper(now[0])), L':', L'\0'};
    SetEnvironmentVariableW(name, now.c_str());
  }
  return 0;
}

bool native::SaveCurrentDir(long long* number, std::unique_ptr<NativeState>* state) {
  std::unique_ptr<SavedDir> saved(new (std::nothrow) SavedDir);
  if (!saved) {
    errno = ENOMEM;
    return false;
  }
  if (!GetCurrentDir(&saved->path)) return false;
  *number = -1;
  *state = std::move(saved);
  return true;
}

int native::RestoreCurrentDir(long long, const NativeState* state) {
  const SavedDir* saved = static_cast<const SavedDir*>(state);
  return saved != nullptr && ChangeDir(saved->path.c_str()) == 0 ? 0 : -1;
}

bool NameMatchesPattern(const char* pattern, const char* name) {
  return MatchShellPattern(pattern, name, true);
}

bool PathWithin(const std::string& path, const std::string& dir) {
  return PathWithinDir(path, dir, true);
}

int native::GetCurrentDrive() {
  wchar_t path[MAX_PATH + 1];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, path);
  if (n < 2 || path[1] != L':') return 0;  // a network path, or a path too long to read here
  const wchar_t letter = static_cast<wchar_t>(towupper(path[0]));
  return letter >= L'A' && letter <= L'Z' ? letter - L'A' + 1 : 0;
}

int native::ChangeDrive(int drive) {
  return drive >= 1 && drive <= 26 && _chdrive(drive) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Process.

void native::SetFileToDelete(int slot, char* name) {
  AcquireSRWLockExclusive(&TempFileLock);
  char* old = FilesToDelete[slot];
  FilesToDelete[slot] = name;
  ReleaseSRWLockExclusive(&TempFileLock);
  free(old);
}

bool native::FileToDeleteSlotFree(int slot) {
  AcquireSRWLockShared(&TempFileLock);
  const bool empty = FilesToDelete[slot] == nullptr;
  ReleaseSRWLockShared(&TempFileLock);
  return empty;
}

bool ProgramArguments(int* argc, char*** argv) {
  // The run-time library's own arguments are in the ANSI code page; its
  // wide ones, split by the same rules, are taken instead.
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo startup = {0};
  if (__wgetmainargs(&count, &wide, &environment, _dowildcard, &startup) < 0 || wide == nullptr ||
      count < 0) {
    return true;  // the ANSI arguments, as the library gave them
  }
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  texts.assign(static_cast<size_t>(count), std::string());
  for (int i = 0; i < count; ++i) {
    if (!ToUtf8(wide[i], wcslen(wide[i]), &texts[static_cast<size_t>(i)])) {
      char text[96];
      snprintf(text, sizeof text, "Argument %d is not valid Unicode.\n", i);
      StdOutWrite(text, strlen(text));
      return false;
    }
  }
  pointers.assign(static_cast<size_t>(count) + 1, nullptr);
  for (int i = 0; i < count; ++i)
    pointers[static_cast<size_t>(i)] = &texts[static_cast<size_t>(i)][0];
  *argc = count;
  *argv = pointers.data();
  return true;
}

bool GetEnvironment(const char* name, std::string* value) {
  value->clear();
  std::wstring wideName;
  if (!ToWide(name, strlen(name), &wideName)) return false;
  std::wstring wide(256, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), &wide[0], static_cast<DWORD>(wide.size()));
    if (n == 0) return GetLastError() == ERROR_SUCCESS;  // set, and empty
    if (n < wide.size()) {
      wide.resize(n);
      return ToUtf8(wide, value);
    }
    wide.assign(n, L'\0');
  }
  return false;
}

void InstallSignalCleanup() {
  RegisterAtExitOnce(AtExit);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void ProcessExit(int code) {
  StdOutFlush();
  exit(code);
}
