// The platform-neutral part of the platform layer (see platform_shared.h).
#include "platform/platform_shared.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <utility>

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
                 const TempCreate& create) {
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
  int error;  // the errno value of a failed read, else 0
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
                            std::string* name, const TempCreate& create) {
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
                   const TempCreate& create) {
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

int ListOpen(const char* path, ListProblem* problem) {
  ListProblem found = ListProblem::kCannotOpen;
  if (problem == nullptr) problem = &found;
  *problem = ListProblem::kCannotOpen;
  int fd = OpenListFile(path, problem);
  if (fd < 0) return -1;
  ListStream* list = static_cast<ListStream*>(malloc(sizeof(ListStream)));
  if (!list || !Lists.Set(fd, list)) {
    free(list);
    CloseDescriptor(fd);
    errno = ENOMEM;
    return -1;
  }
  *problem = ListProblem::kNone;
  list->fd = fd;
  list->pos = list->end = 0;
  list->done = false;
  list->error = 0;
  return fd;
}

int ListGetByte(int handle) {
  ListStream* list = Lists.Get(handle);
  if (!list) return kListEnd;
  if (list->pos == list->end) {
    if (list->error != 0) return kListFailed;
    if (list->done) return kListEnd;
    long long n = ReadSome(list->fd, list->data, sizeof list->data);
    if (n < 0) {
      list->error = errno != 0 ? errno : EIO;
      return kListFailed;
    }
    if (n == 0) {
      list->done = true;
      return kListEnd;
    }
    list->pos = 0;
    list->end = static_cast<size_t>(n);
  }
  return list->data[list->pos++];
}

int ListErrorNumber(int handle) {
  const ListStream* list = Lists.Get(handle);
  return list ? list->error : 0;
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

namespace {

bool IsContinuationByte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the well-formed UTF-8 sequence of two to four bytes at p,
// or 0 when the bytes there are none (an overlong form, a surrogate, past
// U+10FFFF, cut short by the NUL). p[0] is 0x80 or above.
size_t Utf8SequenceAt(const unsigned char* p) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return IsContinuationByte(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && IsContinuationByte(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && IsContinuationByte(p[2]) && IsContinuationByte(p[3]) ? 4
                                                                                               : 0;
  }
  return 0;
}

// The bytes at p that the terminal takes as one unit: a byte, or a UTF-8
// sequence. Returns their count; *escaped tells whether they must be shown
// as escapes: a control byte, a raw C1 byte (0x80..0x9F) outside UTF-8, or
// U+0080..U+009F in UTF-8.
size_t ShownUnitAt(const unsigned char* p, bool* escaped) {
  if (p[0] < 0x80) {
    *escaped = IsControlByte(p[0]);
    return 1;
  }
  const size_t length = Utf8SequenceAt(p);
  if (length == 0) {
    *escaped = p[0] <= 0x9F;
    return 1;
  }
  *escaped = p[0] == 0xC2 && p[1] <= 0x9F;
  return length;
}

}  // namespace

std::string ShowableText(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* const start = reinterpret_cast<const unsigned char*>(text);
  bool anyEscape = false;
  for (const unsigned char* p = start; *p != '\0' && !anyEscape;) p += ShownUnitAt(p, &anyEscape);
  if (!anyEscape) return text;
  std::string shown;
  for (const unsigned char* p = start; *p != '\0';) {
    bool escaped;
    const size_t length = ShownUnitAt(p, &escaped);
    for (const unsigned char* end = p + length; p != end; ++p) {
      const unsigned char c = *p;
      if (!escaped) {
        // A backslash of the name is doubled, so that it never reads as
        // the start of an escape.
        if (c == '\\') shown.push_back('\\');
        shown.push_back(static_cast<char>(c));
      } else if (c >= '\t' && c <= '\r') {
        shown.push_back('\\');
        shown.push_back("tnvfr"[c - '\t']);  // \t \n \v \f \r
      } else {
        shown.push_back('\\');
        shown.push_back('x');
        shown.push_back(kHex[c >> 4]);
        shown.push_back(kHex[c & 15]);
      }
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
// The mount table.

namespace {

// field with every octal escape of the mount table (a backslash and three
// octal digits) turned back into its byte.
std::string MountTableUnescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       (field[i + 3] - '0')));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

// Adds the directories of an overlay's list (lowerdir: separated by colons,
// a backslash taking the byte after it as it is; empty parts, such as the
// "::" before data-only layers, name none) to mount.
void AddLayerList(const std::string& list, OverlayMount* mount) {
  std::string path;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ':') {
      if (!path.empty()) mount->layers.push_back(OverlayLayer{path, FileIdentity()});
      path.clear();
    } else if (list[i] == '\\' && i + 1 < list.size()) {
      path.push_back(list[++i]);
    } else {
      path.push_back(list[i]);
    }
  }
}

// The fields of one line of the table, split at blanks.
std::vector<std::string> MountTableFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// The fields of every line of the table.
std::vector<std::vector<std::string>> MountTableRows(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    rows.push_back(MountTableFields(table.substr(at, end - at)));
    at = end + 1;
  }
  return rows;
}

bool StartsWith(const std::string& text, const char* head) {
  return text.compare(0, strlen(head), head) == 0;
}

}  // namespace

std::vector<OverlayMount> OverlayMountsIn(const std::string& table) {
  std::vector<OverlayMount> mounts;
  // id, parent, device, root, mount point, options, optional fields, "-",
  // type, source, the file system's own options.
  for (const std::vector<std::string>& fields : MountTableRows(table)) {
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size() || fields[dash + 1] != "overlay") continue;
    OverlayMount mount;
    mount.mountPoint = MountTableUnescaped(fields[4]);
    std::string upper;
    const std::string& options = fields[dash + 3];
    size_t from = 0;
    while (from <= options.size()) {
      size_t comma = options.find(',', from);
      if (comma == std::string::npos) comma = options.size();
      const std::string option = MountTableUnescaped(options.substr(from, comma - from));
      from = comma + 1;
      if (StartsWith(option, "upperdir=")) {
        upper = option.substr(9);
      } else if (StartsWith(option, "lowerdir=")) {
        AddLayerList(option.substr(9), &mount);
      } else if (StartsWith(option, "lowerdir+=") || StartsWith(option, "datadir+=")) {
        mount.layers.push_back(OverlayLayer{option.substr(option.find('=') + 1), FileIdentity()});
      }
    }
    if (!upper.empty())
      mount.layers.insert(mount.layers.begin(), OverlayLayer{upper, FileIdentity()});
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::vector<MountedRoot> MountedRootsIn(const std::string& table) {
  std::vector<MountedRoot> mounts;
  for (const std::vector<std::string>& fields : MountTableRows(table)) {
    if (fields.size() > 4) {
      mounts.push_back(
          MountedRoot{fields[2], MountTableUnescaped(fields[3]), MountTableUnescaped(fields[4])});
    }
  }
  return mounts;
}

std::vector<std::string> MountPointsWithin(const std::vector<MountedRoot>& mounts,
                                           const std::string& device, const std::string& dir) {
  // Where dir lies in its file system, by each mount that shows it.
  std::vector<std::string> inFileSystem;
  for (const MountedRoot& mount : mounts) {
    if (mount.device != device || !PathWithinDir(dir, mount.point, false)) continue;
    const std::string below = mount.point == "/" ? dir : dir.substr(mount.point.size());
    const std::string whole = (mount.root == "/" ? std::string() : mount.root) + below;
    inFileSystem.push_back(whole.empty() ? "/" : whole);
  }
  std::vector<std::string> points;
  for (const MountedRoot& mount : mounts) {
    if (mount.device != device) continue;
    for (const std::string& place : inFileSystem) {
      if (PathWithinDir(mount.root, place, false)) {
        points.push_back(mount.point);
        break;
      }
    }
  }
  return points;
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
