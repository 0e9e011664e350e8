// A test-only variant of the POSIX platform layer that makes chosen calls
// fail, as a full disk, a vanished file or a bad directory would. It is the
// POSIX layer itself with every file and directory service wrapped; the
// shipped programs never link it (CMake target platform_faulty).
//
// The plan comes from the environment variable DUPEHUNT_FAULTS: rules
// separated by ';', each an operation and options separated by ':'.
//
//   operation    the call it hits
//   open-append  FileOpenAppendText (the log file)
//   open-read    FileOpenRead and FileOpenRecorded (the files compared)
//   create-temp  FileCreateTemp
//   write        FileWrite
//   read         FileRead, FileReadAt and FileReadEndAt
//   close        FileClose
//   dir-open     DirOpen (name as given: "." for a start path, else the entry)
//   dir-next     DirNext (the name its directory was opened with)
//   delete       FileDeleteListed (the name as listed)
//   replace      the reclaim of one copy (FileLinkOver, FileShareExtents),
//                between the last check of both files and the change, matched
//                on the copy's path; a hit fails it (EIO)
//   list-read    the reads behind ListGetByte (the delete list, matched on
//                the name it was opened with): with at=BYTES the bytes
//                before that offset are delivered and the read that reaches
//                it fails
//   alloc        malloc calls of the program's own code (linked with
//                -Wl,--wrap=malloc)
//
// FileCreateBeside (the delete list) is never hit itself; the writes and the
// close of its file are, matched on the temporary name it made.
//
//   option       meaning
//   match=TEXT   only calls whose path contains TEXT; for write, read and
//                close, the path the handle was opened with
//   after=N      the first N matching calls pass; later ones are hit
//   times=N      at most N calls are hit (default: every later one)
//   short        the first call hit goes half way, as on a disk that fills up
//                or a file cut short: write writes half the bytes and fails;
//                read delivers half the bytes. Later calls hit fail outright.
//   min=BYTES    alloc: only requests of at least BYTES
//   at=BYTES     list-read: only the read at offset BYTES of the list (0:
//                the first read)
//   await=PATH   instead of failing: the call waits until PATH exists (at
//                most 60 s), after showing "[fault: waiting]" on the console
//   ready=PATH   with await=: an empty file PATH is created when the call
//                starts to wait, so that a test knows the program is held
//
// Example: DUPEHUNT_FAULTS="write:match=log.txt:after=2;read:match=c.bin:short"
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"

// The POSIX layer under other names; the services below wrap it.
#define FileOpenAppendText PosixFileOpenAppendText
#define FileOpenRead PosixFileOpenRead
#define FileOpenRecorded PosixFileOpenRecorded
#define FileOpenRecordedAt PosixFileOpenRecordedAt
#define FileCreateTemp PosixFileCreateTemp
#define FileCreateBeside PosixFileCreateBeside
#define FileRead PosixFileRead
#define FileReadAt PosixFileReadAt
#define FileReadEndAt PosixFileReadEndAt
#define FileWrite PosixFileWrite
#define FileClose PosixFileClose
#define DirOpen PosixDirOpen
#define DirNext PosixDirNext
#define DirClose PosixDirClose
#define FileDeleteListed PosixFileDeleteListed
#define OpenListFile PosixOpenListFile
#define ReadSome PosixReadSome
#define CloseDescriptor PosixCloseDescriptor
int FileOpenAppendText(const char* path);
int FileOpenRead(const char* path);
int FileOpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                     const FileTimes& times, OpenCheck* check);
int FileOpenRecordedAt(int dir, const char* path, size_t nameAt, const FileIdentity& identity,
                       uint64_t size, const FileTimes& times, OpenCheck* check);
int FileCreateTemp(const char* dir, const char* prefix, std::string* name);
int FileCreateBeside(const char* path, std::string* tempName, int* dir);
long long FileRead(int handle, void* buffer, size_t size);
long long FileReadAt(int handle, void* buffer, size_t size, uint64_t offset);
long long FileReadEndAt(int handle, void* buffer, size_t size, uint64_t offset);
int FileWrite(int handle, const void* data, size_t size);
int FileClose(int handle);
int DirOpen(int parent, const char* name, FileIdentity* identity);
int DirNext(int dir, DirEntry* entry);
void DirClose(int dir);
int FileDeleteListed(const char* path);
#include "platform/platform_posix.cpp"
#undef FileOpenAppendText
#undef FileOpenRead
#undef FileOpenRecorded
#undef FileOpenRecordedAt
#undef FileCreateTemp
#undef FileCreateBeside
#undef FileRead
#undef FileReadAt
#undef FileReadEndAt
#undef FileWrite
#undef FileClose
#undef DirOpen
#undef DirNext
#undef DirClose
#undef FileDeleteListed
#undef OpenListFile
#undef ReadSome
#undef CloseDescriptor

// What platform_shared.cpp asks of the platform, wrapped below: the list's
// open, read and close (ListOpen, ListGetByte, ListClose) reach these.
int OpenListFile(const char* path, ListProblem* problem);
long long ReadSome(int handle, void* buffer, size_t size);
int CloseDescriptor(int handle);

extern "C" void* __real_malloc(size_t size);

namespace {

enum class Op {
  kOpenAppend,
  kOpenRead,
  kCreateTemp,
  kWrite,
  kRead,
  kClose,
  kDirOpen,
  kDirNext,
  kAlloc,
  kDelete,
  kListRead,
  kReplace,
  kNone
};

struct Rule {
  Op op = Op::kNone;
  char match[256] = "";
  char await[512] = "";
  char ready[512] = "";
  unsigned long after = 0;
  unsigned long times = ~0ul;
  unsigned long long min = 0;
  unsigned long long at = 0;
  bool shortened = false;
  unsigned long seen = 0;  // matching calls so far
  unsigned long hit = 0;   // calls hit so far
};

constexpr int kMaxRules = 16;
Rule Rules[kMaxRules];
int RuleCount = 0;
bool PlanRead = false;

Op OpNamed(const char* name, size_t length) {
  static const struct {
    const char* name;
    Op op;
  } kOps[] = {{"open-append", Op::kOpenAppend},
              {"open-read", Op::kOpenRead},
              {"create-temp", Op::kCreateTemp},
              {"write", Op::kWrite},
              {"read", Op::kRead},
              {"close", Op::kClose},
              {"dir-open", Op::kDirOpen},
              {"dir-next", Op::kDirNext},
              {"alloc", Op::kAlloc},
              {"delete", Op::kDelete},
              {"list-read", Op::kListRead},
              {"replace", Op::kReplace}};
  for (const auto& o : kOps) {
    if (strlen(o.name) == length && strncmp(o.name, name, length) == 0) return o.op;
  }
  return Op::kNone;
}

void CopyValue(char* dest, size_t room, const char* value, size_t length) {
  if (length >= room) length = room - 1;
  memcpy(dest, value, length);
  dest[length] = '\0';
}

// Parses one rule of the plan (no allocation: malloc itself may ask).
void ParseRule(const char* text, size_t length) {
  if (RuleCount == kMaxRules || length == 0) return;
  Rule& rule = Rules[RuleCount];
  const char* end = text + length;
  const char* field = text;
  bool first = true;
  while (field < end) {
    const char* stop =
        static_cast<const char*>(memchr(field, ':', static_cast<size_t>(end - field)));
    if (!stop) stop = end;
    const size_t size = static_cast<size_t>(stop - field);
    const char* eq = static_cast<const char*>(memchr(field, '=', size));
    if (first) {
      rule.op = OpNamed(field, size);
      first = false;
    } else if (size == 5 && strncmp(field, "short", 5) == 0) {
      rule.shortened = true;
    } else if (eq) {
      const size_t keyLength = static_cast<size_t>(eq - field);
      const char* value = eq + 1;
      const size_t valueLength = static_cast<size_t>(stop - value);
      char number[32];
      CopyValue(number, sizeof number, value, valueLength);
      if (keyLength == 5 && strncmp(field, "match", 5) == 0) {
        CopyValue(rule.match, sizeof rule.match, value, valueLength);
      } else if (keyLength == 5 && strncmp(field, "await", 5) == 0) {
        CopyValue(rule.await, sizeof rule.await, value, valueLength);
      } else if (keyLength == 5 && strncmp(field, "ready", 5) == 0) {
        CopyValue(rule.ready, sizeof rule.ready, value, valueLength);
      } else if (keyLength == 5 && strncmp(field, "after", 5) == 0) {
        rule.after = strtoul(number, nullptr, 10);
      } else if (keyLength == 5 && strncmp(field, "times", 5) == 0) {
        rule.times = strtoul(number, nullptr, 10);
      } else if (keyLength == 3 && strncmp(field, "min", 3) == 0) {
        rule.min = strtoull(number, nullptr, 10);
      } else if (keyLength == 2 && strncmp(field, "at", 2) == 0) {
        rule.at = strtoull(number, nullptr, 10);
      }
    }
    field = stop + 1;
  }
  if (rule.op != Op::kNone) ++RuleCount;
}

void ReadPlan() {
  if (PlanRead) return;
  PlanRead = true;
  const char* plan = getenv("DUPEHUNT_FAULTS");
  if (!plan) return;
  const char* start = plan;
  for (const char* p = plan;; ++p) {
    if (*p == ';' || *p == '\0') {
      ParseRule(start, static_cast<size_t>(p - start));
      if (*p == '\0') break;
      start = p + 1;
    }
  }
}

// Waits until path exists (at most 60 s), after telling the console.
void Await(const char* path) {
  static const char kWaiting[] = "[fault: waiting]\n";
  ConsoleWrite(kWaiting, sizeof kWaiting - 1);
  ConsoleFlush();
  for (int i = 0; i < 6000 && access(path, F_OK) != 0; ++i) usleep(10000);
}

// Creates the empty file path, for a test waiting on it.
void MarkReady(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// The rule that hits this call, or nullptr. A rule with await= waits here and
// then lets the call pass. size is the request of an alloc call, the
// offset of a list-read call.
// The search's reader threads call in too: the rules and the handle names
// are kept under one lock (an await= rule holds it while it waits, which
// holds every other faulty call back as well).
std::mutex PlanLock;

Rule* Hit(Op op, const char* path, unsigned long long size = 0) {
  std::lock_guard<std::mutex> guard(PlanLock);
  ReadPlan();
  for (int i = 0; i < RuleCount; ++i) {
    Rule& rule = Rules[i];
    if (rule.op != op) continue;
    if (rule.match[0] && (!path || !strstr(path, rule.match))) continue;
    if (op == Op::kAlloc && size < rule.min) continue;
    if (op == Op::kListRead && size != rule.at) continue;
    if (rule.seen++ < rule.after || rule.hit >= rule.times) continue;
    ++rule.hit;
    if (rule.await[0]) {
      if (rule.ready[0]) MarkReady(rule.ready);
      Await(rule.await);
      return nullptr;
    }
    return &rule;
  }
  return nullptr;
}

// The path each open handle was opened with, for match=.
constexpr int kMaxNamedHandles = 4096;
char* HandlePaths[kMaxNamedHandles];

void Remember(int handle, const char* path) {
  if (handle < 0 || handle >= kMaxNamedHandles) return;
  std::lock_guard<std::mutex> guard(PlanLock);
  free(HandlePaths[handle]);
  HandlePaths[handle] = nullptr;
  if (!path) return;
  const size_t size = strlen(path) + 1;
  HandlePaths[handle] = static_cast<char*>(__real_malloc(size));
  if (HandlePaths[handle]) memcpy(HandlePaths[handle], path, size);
}

const char* PathOf(int handle) {
  std::lock_guard<std::mutex> guard(PlanLock);
  return handle >= 0 && handle < kMaxNamedHandles ? HandlePaths[handle] : nullptr;
}

// Where each open delete list has been read to, plus one (0: no list).
FdTable<unsigned long long> ListOffsets;

// The offset of the first list-read rule for path that lies beyond offset,
// or ~0 when there is none: a read from offset stops short of it.
unsigned long long NextListFault(const char* path, unsigned long long offset) {
  std::lock_guard<std::mutex> guard(PlanLock);
  ReadPlan();
  unsigned long long next = ~0ull;
  for (int i = 0; i < RuleCount; ++i) {
    const Rule& rule = Rules[i];
    if (rule.op != Op::kListRead || rule.at <= offset || rule.at >= next) continue;
    if (rule.match[0] && (!path || !strstr(path, rule.match))) continue;
    next = rule.at;
  }
  return next;
}

// How many of size bytes a read of handle may deliver: all of them, half for
// the first call a short rule hits, or -1 (errno EIO) when the read fails.
long long ReadAllowance(int handle, size_t size) {
  Rule* rule = Hit(Op::kRead, PathOf(handle));
  if (!rule) return static_cast<long long>(size);
  if (!rule->shortened || rule->hit > 1) {
    errno = EIO;
    return -1;
  }
  return static_cast<long long>(size / 2);
}

// The reclaim's moment between its checks and the change.
int HoldBeforeReplace(const char* path) {
  if (Hit(Op::kReplace, path)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

struct ReplaceHoldInstaller {
  ReplaceHoldInstaller() { BeforeReplace = HoldBeforeReplace; }
} InstallReplaceHold;

}  // namespace

int FileOpenAppendText(const char* path) {
  if (Hit(Op::kOpenAppend, path)) {
    errno = EACCES;
    return -1;
  }
  int handle = PosixFileOpenAppendText(path);
  Remember(handle, path);
  return handle;
}

int FileOpenRead(const char* path) {
  if (Hit(Op::kOpenRead, path)) {
    errno = EACCES;
    return -1;
  }
  int handle = PosixFileOpenRead(path);
  Remember(handle, path);
  return handle;
}

int FileOpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                     const FileTimes& times, OpenCheck* check) {
  if (Hit(Op::kOpenRead, path)) {
    errno = EACCES;
    *check = OpenCheck::kCannotOpen;
    return -1;
  }
  int handle = PosixFileOpenRecorded(path, identity, size, times, check);
  Remember(handle, path);
  return handle;
}

int FileOpenRecordedAt(int dir, const char* path, size_t nameAt, const FileIdentity& identity,
                       uint64_t size, const FileTimes& times, OpenCheck* check) {
  if (Hit(Op::kOpenRead, path)) {
    errno = EACCES;
    *check = OpenCheck::kCannotOpen;
    return -1;
  }
  int handle = PosixFileOpenRecordedAt(dir, path, nameAt, identity, size, times, check);
  Remember(handle, path);
  return handle;
}

int FileCreateTemp(const char* dir, const char* prefix, std::string* name) {
  if (Hit(Op::kCreateTemp, dir)) {
    name->clear();
    errno = EACCES;
    return -1;
  }
  int handle = PosixFileCreateTemp(dir, prefix, name);
  Remember(handle, name->c_str());
  return handle;
}

int FileCreateBeside(const char* path, std::string* tempName, int* dir) {
  int handle = PosixFileCreateBeside(path, tempName, dir);
  Remember(handle, tempName->c_str());
  return handle;
}

long long FileRead(int handle, void* buffer, size_t size) {
  const long long allowed = ReadAllowance(handle, size);
  return allowed < 0 ? -1 : PosixFileRead(handle, buffer, static_cast<size_t>(allowed));
}

long long FileReadAt(int handle, void* buffer, size_t size, uint64_t offset) {
  const long long allowed = ReadAllowance(handle, size);
  return allowed < 0 ? -1 : PosixFileReadAt(handle, buffer, static_cast<size_t>(allowed), offset);
}

long long FileReadEndAt(int handle, void* buffer, size_t size, uint64_t offset) {
  const long long allowed = ReadAllowance(handle, size);
  if (allowed < 0) return -1;
  // A read cut short ends early, as at an early end of the file.
  if (static_cast<size_t>(allowed) < size) {
    return PosixFileReadAt(handle, buffer, static_cast<size_t>(allowed), offset);
  }
  return PosixFileReadEndAt(handle, buffer, size, offset);
}

int FileWrite(int handle, const void* data, size_t size) {
  if (Rule* rule = Hit(Op::kWrite, PathOf(handle))) {
    if (rule->shortened && rule->hit == 1 && size / 2 > 0) PosixFileWrite(handle, data, size / 2);
    errno = ENOSPC;
    return -1;
  }
  return PosixFileWrite(handle, data, size);
}

int FileClose(int handle) {
  Rule* rule = Hit(Op::kClose, PathOf(handle));
  Remember(handle, nullptr);
  int result = PosixFileClose(handle);
  if (rule) {
    errno = EIO;
    return -1;
  }
  return result;
}

int DirOpen(int parent, const char* name, FileIdentity* identity) {
  if (Hit(Op::kDirOpen, name)) {
    errno = EACCES;
    return -1;
  }
  int handle = PosixDirOpen(parent, name, identity);
  Remember(handle, name);
  return handle;
}

int DirNext(int dir, DirEntry* entry) {
  if (Hit(Op::kDirNext, PathOf(dir))) {
    errno = EIO;
    return -1;
  }
  return PosixDirNext(dir, entry);
}

void DirClose(int dir) {
  Remember(dir, nullptr);
  PosixDirClose(dir);
}

int FileDeleteListed(const char* path) {
  if (Hit(Op::kDelete, path)) {
    errno = EACCES;
    return -1;
  }
  return PosixFileDeleteListed(path);
}

int OpenListFile(const char* path, ListProblem* problem) {
  const int handle = PosixOpenListFile(path, problem);
  if (handle >= 0) {
    Remember(handle, path);
    std::lock_guard<std::mutex> guard(PlanLock);
    ListOffsets.Set(handle, 1);
  }
  return handle;
}

long long ReadSome(int handle, void* buffer, size_t size) {
  unsigned long long offset;
  {
    std::lock_guard<std::mutex> guard(PlanLock);
    offset = ListOffsets.Get(handle);
  }
  if (offset == 0) return PosixReadSome(handle, buffer, size);
  --offset;
  const char* path = PathOf(handle);
  if (Hit(Op::kListRead, path, offset)) {
    errno = EIO;
    return -1;
  }
  const unsigned long long fault = NextListFault(path, offset);
  if (fault - offset < size) size = static_cast<size_t>(fault - offset);
  const long long n = PosixReadSome(handle, buffer, size);
  if (n > 0) {
    std::lock_guard<std::mutex> guard(PlanLock);
    ListOffsets.Set(handle, offset + 1 + static_cast<unsigned long long>(n));
  }
  return n;
}

int CloseDescriptor(int handle) {
  bool list;
  {
    std::lock_guard<std::mutex> guard(PlanLock);
    list = ListOffsets.Get(handle) != 0;
    if (list) ListOffsets.Set(handle, 0);
  }
  if (list) Remember(handle, nullptr);
  return PosixCloseDescriptor(handle);
}

extern "C" void* __wrap_malloc(size_t size) {
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    Rule* rule = Hit(Op::kAlloc, nullptr, size);
    inside = false;
    if (rule) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  return __real_malloc(size);
}
