// A test-only platform that makes chosen calls fail, as a full disk, a
// vanished file or a bad directory would: FaultyPlatform wraps the system's
// own (PlatformWrapper) and changes only the calls below; the shipped
// programs never link it (CMake target platform_faulty), whose
// NewSystemPlatform gives it.
//
// The plan comes from the environment variable DUPEHUNT_FAULTS: rules
// separated by ';', each an operation and options separated by ':'.
//
//   operation    the call it hits
//   open-append  OpenAppendText (the log file)
//   open-read    OpenRead and OpenRecorded(At) (the files compared)
//   create-temp  CreateTemp
//   write        Write
//   read         Read, ReadAt and ReadEndAt
//   close        Close of a file (not of a directory or a list)
//   dir-open     OpenDir (name as given: "." for a start path, else the entry)
//   dir-next     DirNext (the name its directory was opened with)
//   delete       DeleteListed (the name as listed)
//   replace      the reclaim of one copy (LinkOver, ShareExtents),
//                between the last check of both files and the change, matched
//                on the copy's path; a hit fails it (EIO)
//   exchanged    LinkOver once the copy's name and the temporary link to
//                the kept file are exchanged, before the check after the
//                change, matched on the copy's path; a hit fails it (EIO:
//                the copy is put back)
//   dir-restore  RestoreCurrentDir (the way back after a start path's walk)
//   settle       CheckSettled and CheckSettledBeside (the delete list's
//                last look at each copy when it is committed, matched on
//                the copy's path), before the file is opened; a hit finds
//                it open for writing
//   list-read    ListGetByte (the delete list, matched on
//                the name it was opened with): with at=BYTES the bytes
//                before that offset are delivered and the read that reaches
//                it fails
//   alloc        malloc calls of the program's own code (linked with
//                -Wl,--wrap=malloc)
//
// CreateBeside (the delete list) is never hit itself; the writes and the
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
//                most 60 s), after showing "[fault: waiting]" on the
//                console; then the later rules are asked, and one of them
//                may hit the call
//   ready=PATH   with await=: an empty file PATH is created when the call
//                starts to wait, so that a test knows the program is held
//   tally=PATH   at the process's exit, the number of calls that matched
//                the rule (hit or not) is written to PATH in decimal, so
//                that a test can hit each of them in turn
//
// Example: DUPEHUNT_FAULTS="write:match=log.txt:after=2;read:match=c.bin:short"
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/native.h"
#include "platform/native_platform.h"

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
  kExchanged,
  kRestoreDir,
  kSettle,
  kNone
};

struct Rule {
  Op op = Op::kNone;
  char match[256] = "";
  char await[512] = "";
  char ready[512] = "";
  char tally[512] = "";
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
              {"replace", Op::kReplace},
              {"exchanged", Op::kExchanged},
              {"dir-restore", Op::kRestoreDir},
              {"settle", Op::kSettle}};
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
      } else if (keyLength == 5 && strncmp(field, "tally", 5) == 0) {
        CopyValue(rule.tally, sizeof rule.tally, value, valueLength);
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

// Writes each tally= rule's count of matching calls to its file.
void WriteTallies() {
  for (int i = 0; i < RuleCount; ++i) {
    const Rule& rule = Rules[i];
    if (!rule.tally[0]) continue;
    char text[32];
    const int length = snprintf(text, sizeof text, "%lu\n", rule.seen);
    const int fd = open(rule.tally, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (write(fd, text, static_cast<size_t>(length)) != length) unlink(rule.tally);
    close(fd);
  }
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
  for (int i = 0; i < RuleCount; ++i)
    if (Rules[i].tally[0]) {
      atexit(WriteTallies);
      break;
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
// then lets the later rules judge the call. size is the request of an alloc call, the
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
      continue;
    }
    return &rule;
  }
  return nullptr;
}

// The per-handle records of the fault layer, for handles numbered below
// this (descriptors: the programs keep few open).
constexpr int kMaxNamedHandles = 4096;

// What a handle was opened as: only a file's close can be hit, only a
// list's bytes are counted.
enum class HandleKind : unsigned char { kOther, kFile, kList };

// ReadAllowance's rule: how many of size bytes a read may deliver, all,
// half for the first call a short rule hits, or -1 when the read fails.
long long Allowance(Rule* rule, size_t size) {
  if (!rule) return static_cast<long long>(size);
  if (!rule->shortened || rule->hit > 1) return -1;
  return static_cast<long long>(size / 2);
}

class FaultyPlatform final : public PlatformWrapper {
 public:
  explicit FaultyPlatform(std::unique_ptr<Platform> inner) : PlatformWrapper(std::move(inner)) {}
  ~FaultyPlatform() override {
    for (char*& path : paths_) free(path);
  }

  Status Close(FileHandle& handle) override {
    if (!handle.IsOpen()) return Status::Ok();
    const int number = Number(handle);
    Rule* rule = KindOf(number) == HandleKind::kFile ? Hit(Op::kClose, PathOf(number)) : nullptr;
    Forget(number);
    Status closed = PlatformWrapper::Close(handle);
    if (rule) return ErrorStatus(EIO);
    return closed;
  }

  Result<FileHandle> OpenAppendText(const char* path) override {
    if (Hit(Op::kOpenAppend, path)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenAppendText(path), path, HandleKind::kFile);
  }

  Result<FileHandle> OpenRead(const char* path) override {
    if (Hit(Op::kOpenRead, path)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenRead(path), path, HandleKind::kFile);
  }

  Result<FileHandle> OpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                                  const FileTimes& times) override {
    if (Hit(Op::kOpenRead, path)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenRecorded(path, identity, size, times), path,
                 HandleKind::kFile);
  }

  Result<FileHandle> OpenHeldDir(const char* path) override {
    return Named(PlatformWrapper::OpenHeldDir(path), nullptr, HandleKind::kFile);
  }

  Result<FileHandle> OpenRecordedAt(const FileHandle& dir, const char* path, size_t nameAt,
                                    const FileIdentity& identity, uint64_t size,
                                    const FileTimes& times) override {
    if (Hit(Op::kOpenRead, path)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenRecordedAt(dir, path, nameAt, identity, size, times), path,
                 HandleKind::kFile);
  }

  Result<FileHandle> CreateTemp(const char* dir, const char* prefix, std::string* name) override {
    if (Hit(Op::kCreateTemp, dir)) {
      name->clear();
      return ErrorStatus(EACCES);
    }
    Result<FileHandle> made = PlatformWrapper::CreateTemp(dir, prefix, name);
    return Named(std::move(made), name->c_str(), HandleKind::kFile);
  }

  Result<BesideFile> CreateBeside(const char* path, std::string* tempName) override {
    Result<BesideFile> made = PlatformWrapper::CreateBeside(path, tempName);
    if (made.ok()) Remember(Number(made->file), tempName->c_str(), HandleKind::kFile);
    return made;
  }

  Result<size_t> Read(const FileHandle& file, void* buffer, size_t size) override {
    const long long allowed = ReadAllowance(file, size);
    if (allowed < 0) return ErrorStatus(EIO);
    return PlatformWrapper::Read(file, buffer, static_cast<size_t>(allowed));
  }

  Result<size_t> ReadAt(const FileHandle& file, void* buffer, size_t size,
                        uint64_t offset) override {
    const long long allowed = ReadAllowance(file, size);
    if (allowed < 0) return ErrorStatus(EIO);
    return PlatformWrapper::ReadAt(file, buffer, static_cast<size_t>(allowed), offset);
  }

  Result<EndRead> ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                            uint64_t offset) override {
    const long long allowed = ReadAllowance(file, size);
    if (allowed < 0) return ErrorStatus(EIO);
    if (static_cast<size_t>(allowed) == size)
      return PlatformWrapper::ReadEndAt(file, buffer, size, offset);
    // A read cut short ends early, as at an early end of the file.
    Result<size_t> got =
        PlatformWrapper::ReadAt(file, buffer, static_cast<size_t>(allowed), offset);
    if (!got.ok()) return got.status();
    EndRead read;
    read.count = *got;
    return read;
  }

  Status Write(const FileHandle& file, const void* data, size_t size) override {
    if (Rule* rule = Hit(Op::kWrite, PathOf(Number(file)))) {
      if (rule->shortened && rule->hit == 1 && size / 2 > 0)
        (void)PlatformWrapper::Write(file, data, size / 2);
      return ErrorStatus(ENOSPC);
    }
    return PlatformWrapper::Write(file, data, size);
  }

  Status CheckSettled(const RecordedFile& file) override {
    if (Hit(Op::kSettle, file.path.c_str()))
      return Status::Error(StatusKind::kInUse, "open for writing");
    return PlatformWrapper::CheckSettled(file);
  }

  Status CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) override {
    if (Hit(Op::kSettle, copy.path.c_str()))
      return Status::Error(StatusKind::kInUse, "open for writing");
    return PlatformWrapper::CheckSettledBeside(copy, kept);
  }

  Status DeleteListed(const char* path) override {
    if (Hit(Op::kDelete, path)) return ErrorStatus(EACCES);
    return PlatformWrapper::DeleteListed(path);
  }

  ReplaceOutcome LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                          const ReplaceGate& gate) override {
    return PlatformWrapper::LinkOver(kept, copy, HeldGate(gate, copy.path));
  }

  ReplaceOutcome ShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                              const ReplaceGate& gate) override {
    return PlatformWrapper::ShareExtents(kept, copy, HeldGate(gate, copy.path));
  }

  Result<FileHandle> OpenList(const char* path) override {
    Result<FileHandle> list = Named(PlatformWrapper::OpenList(path), path, HandleKind::kList);
    if (list.ok()) SetListOffset(Number(*list), 0);
    return list;
  }

  // Counts the bytes of the list; the byte at a list-read rule's offset is
  // not delivered: the read that reaches it fails, and every later one.
  int ListGetByte(FileHandle& list) override {
    const int number = Number(list);
    if (KindOf(number) != HandleKind::kList) return PlatformWrapper::ListGetByte(list);
    unsigned long long offset = ListOffset(number);
    if (offset == kListBroken) return kListFailed;
    if (offset == kListDone) return kListEnd;
    if (Hit(Op::kListRead, PathOf(number), offset)) {
      SetListOffset(number, kListBroken);
      return kListFailed;
    }
    const int c = PlatformWrapper::ListGetByte(list);
    if (c >= 0) SetListOffset(number, offset + 1);
    if (c == kListEnd) SetListOffset(number, kListDone);
    return c;
  }

  Status ListFailure(const FileHandle& list) override {
    const int number = Number(list);
    if (KindOf(number) == HandleKind::kList && ListOffset(number) == kListBroken)
      return ErrorStatus(EIO);
    return PlatformWrapper::ListFailure(list);
  }

  Result<FileHandle> OpenDir(const FileHandle& parent, const char* name,
                             FileIdentity* identity) override {
    if (Hit(Op::kDirOpen, name)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenDir(parent, name, identity), name, HandleKind::kOther);
  }

  Result<bool> DirNext(FileHandle& dir, DirEntry* entry) override {
    if (Hit(Op::kDirNext, PathOf(Number(dir)))) return ErrorStatus(EIO);
    return PlatformWrapper::DirNext(dir, entry);
  }

  Status RestoreCurrentDir(const FileHandle& saved) override {
    if (Hit(Op::kRestoreDir, nullptr)) return ErrorStatus(ENOENT);
    return PlatformWrapper::RestoreCurrentDir(saved);
  }

 private:
  // A list's offset once a read has failed, and once its end was read.
  static constexpr unsigned long long kListBroken = ~0ull;
  static constexpr unsigned long long kListDone = ~0ull - 1;

  static int Number(const FileHandle& handle) {
    return handle.IsOpen() ? static_cast<int>(handle.Number()) : -1;
  }
  static bool Tracked(int number) { return number >= 0 && number < kMaxNamedHandles; }

  // The handle opened, remembered by the path it was opened with.
  Result<FileHandle> Named(Result<FileHandle> opened, const char* path, HandleKind kind) {
    if (opened.ok()) Remember(Number(*opened), path, kind);
    return opened;
  }

  void Remember(int number, const char* path, HandleKind kind) {
    if (!Tracked(number)) return;
    // The copy is made before the lock: malloc itself may ask the plan.
    char* copy = nullptr;
    if (path) {
      const size_t size = strlen(path) + 1;
      copy = static_cast<char*>(__real_malloc(size));
      if (copy) memcpy(copy, path, size);
    }
    std::lock_guard<std::mutex> guard(PlanLock);
    free(paths_[number]);
    paths_[number] = copy;
    kinds_[number] = kind;
  }

  void Forget(int number) {
    if (!Tracked(number)) return;
    char* old;
    {
      std::lock_guard<std::mutex> guard(PlanLock);
      old = paths_[number];
      paths_[number] = nullptr;
      kinds_[number] = HandleKind::kOther;
      listOffsets_[number] = 0;
    }
    free(old);
  }

  const char* PathOf(int number) {
    std::lock_guard<std::mutex> guard(PlanLock);
    return Tracked(number) ? paths_[number] : nullptr;
  }

  HandleKind KindOf(int number) {
    std::lock_guard<std::mutex> guard(PlanLock);
    return Tracked(number) ? kinds_[number] : HandleKind::kOther;
  }

  unsigned long long ListOffset(int number) {
    std::lock_guard<std::mutex> guard(PlanLock);
    return listOffsets_[number];
  }

  void SetListOffset(int number, unsigned long long offset) {
    if (!Tracked(number)) return;
    std::lock_guard<std::mutex> guard(PlanLock);
    listOffsets_[number] = offset;
  }

  long long ReadAllowance(const FileHandle& file, size_t size) {
    return Allowance(Hit(Op::kRead, PathOf(Number(file))), size);
  }

  // The reclaim's moments between its checks and the change (asked with
  // the copy's path) and after a link's exchange (asked with another): a
  // replace or exchanged rule, matched on copyPath, holds or fails it there.
  static ReplaceGate HeldGate(const ReplaceGate& gate, const std::string& copyPath) {
    return [gate, copyPath](const char* path) {
      const Op op = copyPath == path ? Op::kReplace : Op::kExchanged;
      if (Hit(op, copyPath.c_str())) return ErrorStatus(EIO);
      return gate ? gate(path) : Status::Ok();
    };
  }

  char* paths_[kMaxNamedHandles] = {};
  HandleKind kinds_[kMaxNamedHandles] = {};
  unsigned long long listOffsets_[kMaxNamedHandles] = {};
};

}  // namespace

std::unique_ptr<Platform> NewSystemPlatform() {
  return std::make_unique<FaultyPlatform>(std::make_unique<NativePlatform>());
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
