// The platform-neutral part of the platform layer (see platform_shared.h).
#include "platform/platform_shared.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

FdTable<unsigned char> TextHandles;

char ConsoleBuffer[8192];
size_t ConsoleUsed = 0;
bool ConsoleDirect = false;  // after the exit-time flush: no more buffering
bool AtExitRegistered = false;
bool StdOutPrepared = false;

void PrepareStdOutOnce() {
  if (StdOutPrepared) return;
  StdOutPrepared = true;
  PrepareStdOut();
}

// Numbers tried in counting order; past them (every one taken, as another
// user may plant them) numbers that nobody can predict.
constexpr unsigned kMaxTempNumbers = 1000;
constexpr unsigned kMaxRandomTempNumbers = 100;

// Creates dir/prefixN for the first N from 1 up whose name is free, then for
// unpredictable N. Returns the handle, or -1 with *name holding the last name
// tried and *unusable telling whether the first attempt already failed
// because of the directory itself.
int CreateTempIn(const char* dir, const char* prefix, std::string* name, bool* unusable,
                 TempCreate create) {
  *unusable = false;
  std::string base = dir;
  if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += kPathSeparator;
  base += prefix;
  for (unsigned attempt = 1; attempt <= kMaxTempNumbers + kMaxRandomTempNumbers; ++attempt) {
    char digits[24];
    if (attempt <= kMaxTempNumbers) {
      snprintf(digits, sizeof digits, "%u", attempt);
    } else {
      // Beyond every counted number, so the name cannot clash with one.
      const unsigned long long number =
          kMaxTempNumbers + 1 + RandomNumber() % 1000000000000000000ull;
      snprintf(digits, sizeof digits, "%llu", number);
    }
    *name = base + digits;
    int handle = -1;
    TempAttempt result = create(name->c_str(), &handle);
    if (result == TempAttempt::kCreated) {
      SetTextHandle(handle, false);
      return handle;
    }
    if (result != TempAttempt::kTaken) {
      *unusable = attempt == 1 && result == TempAttempt::kUnusableDir;
      return -1;
    }
  }
  return -1;
}

// A delete list being read: its handle and a buffer of its bytes.
struct ListStream {
  int fd;
  size_t pos;
  size_t end;
  bool done;
  unsigned char data[65536];
};

FdTable<ListStream*> Lists;

}  // namespace

// ---------------------------------------------------------------------------
// Text-mode handles.

bool IsTextHandle(int handle) { return TextHandles.Get(handle) != 0; }

bool SetTextHandle(int handle, bool text) { return TextHandles.Set(handle, text ? 1 : 0); }

int KeepAsTextHandle(int handle) {
  if (SetTextHandle(handle, true)) return handle;
  CloseDescriptor(handle);
  errno = ENOMEM;
  return -1;
}

int WriteHandle(int handle, const void* data, size_t size) {
  if (handle < 0) {
    errno = EBADF;
    return -1;
  }
  const char* p = static_cast<const char*>(data);
  if (!IsTextHandle(handle)) return WriteAll(handle, p, size) ? 0 : -1;
  // Each text write is one file write as far as possible: the bytes go out
  // through a buffer, so appends of one call stay together.
  char chunk[8192];
  size_t used = 0;
  for (size_t i = 0; i < size; ++i) {
    if (used + 2 > sizeof chunk) {
      if (!WriteAll(handle, chunk, used)) return -1;
      used = 0;
    }
    if (p[i] == '\n') chunk[used++] = '\r';
    chunk[used++] = p[i];
  }
  return used == 0 || WriteAll(handle, chunk, used) ? 0 : -1;
}

long long ReadHandle(int handle, void* buffer, size_t size) {
  return ReadFully(buffer, size, [handle](char* at, size_t count, size_t) {
    return ReadSome(handle, at, count);
  });
}

int CloseHandleOf(int handle) {
  if (handle < 0) {
    errno = EBADF;
    return -1;
  }
  SetTextHandle(handle, false);
  return CloseDescriptor(handle) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Console output.

void ConsoleFlush() {
  if (ConsoleUsed == 0) return;
  // Keep the order of bytes when standard output is on the same device.
  if (StdOutSharesConsole()) fflush(stdout);
  WriteConsoleDevice(ConsoleBuffer, ConsoleUsed);
  ConsoleUsed = 0;
}

void ConsoleBufferWrite(const char* data, size_t size) {
  if (ConsoleDirect) {
    WriteConsoleDevice(data, size);
    return;
  }
  while (size > 0) {
    size_t room = sizeof ConsoleBuffer - ConsoleUsed;
    size_t n = size < room ? size : room;
    memcpy(ConsoleBuffer + ConsoleUsed, data, n);
    ConsoleUsed += n;
    data += n;
    size -= n;
    if (ConsoleUsed == sizeof ConsoleBuffer) ConsoleFlush();
  }
}

void ConsoleBufferEnd() {
  ConsoleFlush();
  ConsoleDirect = true;
}

void RegisterAtExitOnce(void (*atExit)()) {
  if (AtExitRegistered) return;
  AtExitRegistered = true;
  atexit(atExit);
}

// ---------------------------------------------------------------------------
// Standard output.

void StdOutWrite(const char* data, size_t size) {
  ConsoleFlush();
  PrepareStdOutOnce();
  const char* end = data + size;
  while (data < end) {
    const char* lf = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
    if (!lf) {
      StdOutBytes(data, static_cast<size_t>(end - data));
      break;
    }
    StdOutBytes(data, static_cast<size_t>(lf - data));
    StdOutBytes("\r\n", 2);
    data = lf + 1;
  }
}

void StdOutPutChar(char c) {
  ConsoleFlush();
  PrepareStdOutOnce();
  if (c == '\n') {
    StdOutBytes("\r\n", 2);
  } else {
    StdOutBytes(&c, 1);
  }
}

void StdOutFlush() {
  ConsoleFlush();
  fflush(stdout);
}

// ---------------------------------------------------------------------------
// The temporary file.

int CreateTempInFirstUsable(const char* const* dirs, size_t count, const char* prefix,
                            std::string* name, TempCreate create) {
  name->clear();
  for (size_t i = 0; i < count; ++i) {
    if (!dirs[i] || !*dirs[i]) continue;
    bool unusable = false;
    int handle = CreateTempIn(dirs[i], prefix, name, &unusable, create);
    if (!unusable) return handle;
  }
  return -1;
}

bool IsFileName(const char* name) {
  if (*name != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) return true;
  errno = EISDIR;
  return false;
}

int CreateBesideIn(const std::string& dir, const char* name, std::string* tempName,
                   TempCreate create) {
  const std::string prefix = std::string(name) + ".~";
  const char* dirs[] = {dir.c_str()};
  const int handle = CreateTempInFirstUsable(dirs, 1, prefix.c_str(), tempName, create);
  if (handle < 0) return -1;
  if (!SetTextHandle(handle, true)) {
    CloseDescriptor(handle);
    FileDelete(tempName->c_str());
    errno = ENOMEM;
    return -1;
  }
  return handle;
}

// ---------------------------------------------------------------------------
// Files deleted by an ending signal: slot 0 is the run's temporary file.

void RegisterTempFile(const char* path) { SetFileToDelete(0, CopyOfPath(path)); }

int RegisterCleanupFile(const char* path) {
  char* copy = CopyOfPath(path);
  if (copy == nullptr) return -1;
  for (int slot = 1; slot <= kMaxCleanupFiles; ++slot) {
    if (FileToDeleteSlotFree(slot)) {
      SetFileToDelete(slot, copy);
      return slot;
    }
  }
  free(copy);
  return -1;
}

void ForgetCleanupFile(int slot) {
  if (slot >= 1 && slot <= kMaxCleanupFiles) SetFileToDelete(slot, nullptr);
}

// ---------------------------------------------------------------------------
// Delete-list reading.

int ListOpen(const char* path) {
  int fd = OpenListFile(path);
  if (fd < 0) return -1;
  ListStream* list = static_cast<ListStream*>(malloc(sizeof(ListStream)));
  if (!list || !Lists.Set(fd, list)) {
    free(list);
    CloseDescriptor(fd);
    errno = ENOMEM;
    return -1;
  }
  list->fd = fd;
  list->pos = list->end = 0;
  list->done = false;
  return fd;
}

int ListGetByte(int handle) {
  ListStream* list = Lists.Get(handle);
  if (!list) return -1;
  if (list->pos == list->end) {
    if (list->done) return -1;
    long long n = ReadSome(list->fd, list->data, sizeof list->data);
    if (n <= 0) {
      list->done = true;
      return -1;
    }
    list->pos = 0;
    list->end = static_cast<size_t>(n);
  }
  return list->data[list->pos++];
}

void ListClose(int handle) {
  ListStream* list = Lists.Get(handle);
  if (!list) return;
  Lists.Set(handle, nullptr);
  CloseDescriptor(list->fd);
  free(list);
}

// ---------------------------------------------------------------------------
// Text shown to the user.

bool IsControlByte(unsigned char c) { return (c >= 1 && c <= 31) || c == 127; }

bool HoldsControlByte(const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (IsControlByte(static_cast<unsigned char>(text[i]))) return true;
  return false;
}

std::string ShowableText(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!IsControlByte(c)) {
      shown.push_back(*p);
      continue;
    }
    shown.push_back('\\');
    if (c >= '\t' && c <= '\r') {
      shown.push_back("tnvfr"[c - '\t']);  // \t \n \v \f \r
    } else {
      shown.push_back('x');
      shown.push_back(kHex[c >> 4]);
      shown.push_back(kHex[c & 15]);
    }
  }
  return shown;
}

// ---------------------------------------------------------------------------
// Names and paths.

namespace {

unsigned char Folded(unsigned char c, bool foldCase) {
  return foldCase && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool InRange(unsigned char c, unsigned char low, unsigned char high, bool foldCase) {
  if (low <= c && c <= high) return true;
  if (!foldCase) return false;
  unsigned char other = c;
  if (c >= 'a' && c <= 'z') other = static_cast<unsigned char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') other = static_cast<unsigned char>(c - 'A' + 'a');
  return low <= other && other <= high;
}

// Takes the next byte of a set (a backslash takes the byte after it as it
// is) and moves *p past it.
unsigned char SetByte(const char** p) {
  if (**p == '\\' && (*p)[1] != '\0') ++*p;
  return static_cast<unsigned char>(*(*p)++);
}

// Matches c against the set that starts at p, just after its "[". Returns
// where the pattern goes on after the closing "]" and stores in *matched
// whether c is in the set; nullptr when the set never closes (the "[" is
// then an ordinary byte).
const char* MatchSet(const char* p, unsigned char c, bool foldCase, bool* matched) {
  bool negated = false;
  if (*p == '!' || *p == '^') {
    negated = true;
    ++p;
  }
  bool found = false;
  for (bool first = true; *p != '\0' && (first || *p != ']'); first = false) {
    const unsigned char low = SetByte(&p);
    unsigned char high = low;
    if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
      ++p;
      high = SetByte(&p);
    }
    if (InRange(c, low, high, foldCase)) found = true;
  }
  if (*p != ']') return nullptr;
  *matched = found != negated;
  return p + 1;
}

}  // namespace

bool MatchShellPattern(const char* pattern, const char* name, bool foldCase) {
  const char* p = pattern;
  const char* n = name;
  // Where the last "*" met resumes: after it in the pattern, and the byte of
  // the name it would swallow next.
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*n != '\0') {
    const unsigned char c = static_cast<unsigned char>(*n);
    if (*p == '*') {
      starPattern = ++p;
      starName = n;
      continue;
    }
    const char* next = nullptr;  // the pattern after the part that takes c
    if (*p == '?') {
      next = p + 1;
    } else if (*p == '[') {
      bool matched = false;
      const char* after = MatchSet(p + 1, c, foldCase, &matched);
      if (after == nullptr) {
        if (c == '[') next = p + 1;
      } else if (matched) {
        next = after;
      }
    } else if (*p != '\0') {
      const char* literal = p[0] == '\\' && p[1] != '\0' ? p + 1 : p;
      if (Folded(static_cast<unsigned char>(*literal), foldCase) == Folded(c, foldCase)) {
        next = literal + 1;
      }
    }
    if (next != nullptr) {
      p = next;
      ++n;
    } else if (starPattern != nullptr) {
      p = starPattern;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

bool PathWithinDir(const std::string& path, const std::string& dir, bool foldCase) {
  if (dir.empty() || path.size() < dir.size()) return false;
  for (size_t i = 0; i < dir.size(); ++i) {
    if (Folded(static_cast<unsigned char>(path[i]), foldCase) !=
        Folded(static_cast<unsigned char>(dir[i]), foldCase)) {
      return false;
    }
  }
  // A root ("/", "C:\\") ends in its separator already.
  if (dir.back() == kPathSeparator) return true;
  return path.size() == dir.size() || path[dir.size()] == kPathSeparator;
}

// ---------------------------------------------------------------------------
// Small helpers.

char* CopyOfPath(const char* path) {
  if (!path) return nullptr;
  size_t size = strlen(path) + 1;
  char* copy = static_cast<char*>(malloc(size));
  if (copy) memcpy(copy, path, size);
  return copy;
}

bool CurrentDirGrowing(std::string* path, size_t first, size_t most,
                       char* (*getcwd)(char* buffer, size_t size)) {
  size_t size = first;
  for (;;) {
    char* buffer = static_cast<char*>(malloc(size));
    if (!buffer) return false;
    if (getcwd(buffer, size)) {
      path->assign(buffer);
      free(buffer);
      return true;
    }
    int error = errno;
    free(buffer);
    if (error != ERANGE || size >= most) return false;
    size *= 2;
  }
}
