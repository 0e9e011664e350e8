// The fault layer (fault_platform.h): the plan's rules and FaultyPlatform,
// which wraps another platform and changes only the calls a rule can hit.
#include "platform/fault_platform.h"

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
#include "platform/platform_shared.h"

using Op = FaultPlan::Op;
using Rule = FaultPlan::Rule;

namespace {

// Maps an operation name to its Op by exact length and bytes, so a prefix such as open does not
// match open-append; any other name gives kNone.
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

// The value copied into dest (room bytes); false when it does not fit.
bool CopyValue(char* dest, size_t room, const char* value, size_t length) {
  // The terminator needs a byte too: with room 8 a value of 7 bytes fits and one of 8 fails.
  if (length >= room) return false;
  memcpy(dest, value, length);
  dest[length] = '\0';
  return true;
}

// The decimal number of length bytes at value; false when it is none.
bool NumberIn(const char* value, size_t length, unsigned long long* number) {
  // At most 19 digits, so n cannot overflow: the largest such number, 9999999999999999999, is
  // below the largest unsigned long long, which has 20 digits.
  if (length == 0 || length > 19) return false;
  unsigned long long n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    n = n * 10 + static_cast<unsigned long long>(value[i] - '0');
  }
  *number = n;
  return true;
}

Status BadRule(const char* text, size_t length, const char* why) {
  return Status::Error(StatusKind::kFailed,
                       "fault rule \"" + std::string(text, length) + "\": " + why);
}

// Parses one rule of a plan into rule (no allocation unless it fails).
Status ParseRule(const char* text, size_t length, Rule* rule) {
  const char* end = text + length;
  const char* field = text;
  bool first = true;
  // Splits the rule at colons. The first field names the operation; later fields are short or
  // key=value. The loop runs while field <= end, so the last field, which stops at end, is parsed
  // too, and field then passes end. Empty fields, as after a trailing colon, are skipped. Example:
  // read:match=c.bin:short gives kRead, match c.bin and shortened.
  while (field <= end) {
    const char* stop =
        static_cast<const char*>(memchr(field, ':', static_cast<size_t>(end - field)));
    if (!stop) stop = end;
    const size_t size = static_cast<size_t>(stop - field);
    const char* eq = static_cast<const char*>(memchr(field, '=', size));
    if (first) {
      rule->op = OpNamed(field, size);
      if (rule->op == Op::kNone) return BadRule(text, length, "no such operation");
      first = false;
    } else if (size == 5 && strncmp(field, "short", 5) == 0) {
      rule->shortened = true;
    } else if (eq) {
      const size_t keyLength = static_cast<size_t>(eq - field);
      const char* value = eq + 1;
      const size_t valueLength = static_cast<size_t>(stop - value);
      const auto key = [&](const char* name) {
        return keyLength == strlen(name) && strncmp(field, name, keyLength) == 0;
      };
      char* into = nullptr;
      size_t room = 0;
      unsigned long long number = 0;
      // Text options are tried first, so their values are copied as text even when they are
      // digits. Every other key must carry a decimal number, else the rule is refused before its
      // key is even looked at.
      if (key("match")) {
        into = rule->match, room = sizeof rule->match;
      } else if (key("await")) {
        into = rule->await, room = sizeof rule->await;
      } else if (key("ready")) {
        into = rule->ready, room = sizeof rule->ready;
      } else if (key("tally")) {
        into = rule->tally, room = sizeof rule->tally;
      } else if (!NumberIn(value, valueLength, &number)) {
        return BadRule(text, length, "an option without a number, or one it does not know");
      } else if (key("after")) {
        rule->after = static_cast<unsigned long>(number);
      } else if (key("times")) {
        rule->times = static_cast<unsigned long>(number);
      } else if (key("min")) {
        rule->min = number;
      } else if (key("at")) {
        rule->at = number;
      } else {
        return BadRule(text, length, "an option it does not know");
      }
      // A value too long for its field rejects the whole rule rather than being cut.
      if (into != nullptr && !CopyValue(into, room, value, valueLength))
        return BadRule(text, length, "a value too long");
    } else if (size != 0) {
      return BadRule(text, length, "an option it does not know");
    }
    field = stop + 1;
  }
  return Status::Ok();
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

}  // namespace

Status FaultPlan::Parse(const char* text) {
  std::lock_guard<std::mutex> guard(Lock);
  // Parses every rule or none. On a failure, the rules filled since the call began, the failing
  // one included, are reset and RuleCount goes back, so the earlier plan is left as it was. Empty
  // rules, as in a;;b or after a trailing semicolon, are skipped.
  const int before = RuleCount;
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p != ';' && *p != '\0') continue;
    const size_t length = static_cast<size_t>(p - start);
    if (length > 0) {
      // A rule past kMaxRules fails the whole parse with kFull.
      Status parsed = RuleCount == kMaxRules
                          ? Status::Error(StatusKind::kFull, "more than 16 fault rules")
                          : ParseRule(start, length, &Rules[RuleCount]);
      if (!parsed.ok()) {
        // i <= RuleCount also resets the failing rule's partly filled slot; kMaxRules bounds the
        // loop when the plan was full.
        for (int i = before; i <= RuleCount && i < kMaxRules; ++i) Rules[i] = Rule();
        RuleCount = before;
        return parsed;
      }
      ++RuleCount;
    }
    if (*p == '\0') break;
    start = p + 1;
  }
  return Status::Ok();
}

// Returns the first rule that fails this call, or nullptr. A rule counts a call in seen only once
// op, match and, for alloc and list-read, min or at fit. It fails that call only after its first
// after counted calls and while hit is below times. A rule with await instead marks ready, waits
// and lets the search go on, so it delays a call but never fails it.
Rule* FaultPlan::Hit(Op op, const char* path, unsigned long long size) {
  std::lock_guard<std::mutex> guard(Lock);
  for (int i = 0; i < RuleCount; ++i) {
    Rule& rule = Rules[i];
    if (rule.op != op) continue;
    // A rule with a match never hits a call that has no path, such as a call on a handle recorded
    // without one.
    if (rule.match[0] && (!path || !strstr(path, rule.match))) continue;
    if (op == Op::kAlloc && size < rule.min) continue;
    if (op == Op::kListRead && size != rule.at) continue;
    // seen grows even past times, so a tally counts every matching call. Example: after=2 lets the
    // first two counted calls through and hits from the third on, as times allows.
    if (rule.seen++ < rule.after || rule.hit >= rule.times) continue;
    ++rule.hit;
    // The plan's lock is still held while waiting, so every other call that asks the plan waits as
    // well.
    if (rule.await[0]) {
      if (rule.ready[0]) MarkReady(rule.ready);
      Await(rule.await);
      continue;
    }
    return &rule;
  }
  return nullptr;
}

bool FaultPlan::Tallies() const {
  for (int i = 0; i < RuleCount; ++i)
    if (Rules[i].tally[0]) return true;
  return false;
}

// Writes each tallied rule's seen count, as one decimal line, over its tally file. A file not
// fully written is removed, so a test finds either a whole count or none.
void FaultPlan::WriteTallies() const {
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

namespace {

// The per-handle records of the fault layer, for handles numbered below
// this (descriptors: the programs keep few open).
constexpr int kMaxNamedHandles = 4096;

// What a handle was opened as: only a file's close can be hit, only a
// list's bytes are counted.
enum class HandleKind : unsigned char { kOther, kFile, kList };

// ReadAllowance's rule: how many of size bytes a read may deliver, all,
// half for the first call a short rule hits, or -1 when the read fails.
long long Allowance(Rule* rule, size_t size) {
  // Example: a short rule over a read of 4096 bytes lets its first hit deliver 2048. Its second
  // and later hits fail, as does every hit of a rule without short.
  if (!rule) return static_cast<long long>(size);
  if (!rule->shortened || rule->hit > 1) return -1;
  return static_cast<long long>(size / 2);
}

class FaultyPlatform final : public PlatformWrapper {
 public:
  // plan: the rules (owned, when the layer has the plan to itself);
  // allocate: how the records of the handles are allocated.
  FaultyPlatform(std::unique_ptr<Platform> inner, FaultPlan* plan, std::unique_ptr<FaultPlan> owned,
                 void* (*allocate)(size_t))
      : PlatformWrapper(std::move(inner)),
        Plan(plan),
        OwnedPlan(std::move(owned)),
        Allocate(allocate) {}
  // The records' paths are freed here. A plan owned by the layer writes its tallies when the layer
  // goes; a shared plan is left to its owner.
  ~FaultyPlatform() override {
    for (char*& path : Paths) free(path);
    if (OwnedPlan) OwnedPlan->WriteTallies();
  }

  Status Close(FileHandle& handle) override {
    if (!handle.IsOpen()) return Status::Ok();
    const int number = Number(handle);
    // Only handles recorded as files can fail to close. The path is looked up before Forget drops
    // it, and the record goes before the inner close, so a number the system hands out again right
    // after is not cleared. When a rule hits, the file is still closed and EIO is returned.
    Rule* rule =
        KindOf(number) == HandleKind::kFile ? Plan->Hit(Op::kClose, PathOf(number)) : nullptr;
    Forget(number);
    Status closed = PlatformWrapper::Close(handle);
    if (rule) return ErrorStatus(EIO);
    return closed;
  }

  // A failing open never reaches the inner platform, so no file is created. Successful opens are
  // recorded with their path so that later write, read and close rules can match it.
  Result<FileHandle> OpenAppendText(const char* path) override {
    if (Plan->Hit(Op::kOpenAppend, path)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenAppendText(path), path, HandleKind::kFile);
  }

  Result<FileHandle> OpenRead(const char* path) override {
    if (Plan->Hit(Op::kOpenRead, path)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenRead(path), path, HandleKind::kFile);
  }

  Result<FileHandle> OpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                                  const FileTimes& times) override {
    if (Plan->Hit(Op::kOpenRead, path)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenRecorded(path, identity, size, times), path,
                 HandleKind::kFile);
  }

  // Recorded without a path, so only rules without match can hit its close.
  Result<FileHandle> OpenHeldDir(const char* path) override {
    return Named(PlatformWrapper::OpenHeldDir(path), nullptr, HandleKind::kFile);
  }

  Result<FileHandle> OpenRecordedAt(const FileHandle& dir, const char* path, size_t nameAt,
                                    const FileIdentity& identity, uint64_t size,
                                    const FileTimes& times) override {
    if (Plan->Hit(Op::kOpenRead, path)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenRecordedAt(dir, path, nameAt, identity, size, times), path,
                 HandleKind::kFile);
  }

  Result<FileHandle> CreateTemp(const char* dir, const char* prefix, std::string* name) override {
    // Matched on the directory, not the file. On a hit, name is cleared and nothing is created.
    if (Plan->Hit(Op::kCreateTemp, dir)) {
      name->clear();
      return ErrorStatus(EACCES);
    }
    Result<FileHandle> made = PlatformWrapper::CreateTemp(dir, prefix, name);
    return Named(std::move(made), name->c_str(), HandleKind::kFile);
  }

  // No fault at creation. The temporary file is recorded under its name so that write and close
  // rules can reach it.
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
    // Only a full allowance goes to the inner ReadEndAt. A shortened read goes through ReadAt, and
    // the EndRead carries just its count.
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
    if (Rule* rule = Plan->Hit(Op::kWrite, PathOf(Number(file)))) {
      // A short rule's first hit writes half the bytes and then fails with ENOSPC, leaving a
      // partial write; with size 1, half is 0 and nothing is written. Every other hit writes
      // nothing.
      if (rule->shortened && rule->hit == 1 && size / 2 > 0)
        (void)PlatformWrapper::Write(file, data, size / 2);
      return ErrorStatus(ENOSPC);
    }
    return PlatformWrapper::Write(file, data, size);
  }

  Status CheckSettled(const RecordedFile& file) override {
    // A settle rule makes the file look open for writing: kInUse is returned without asking the
    // inner platform.
    if (Plan->Hit(Op::kSettle, file.path.c_str()))
      return Status::Error(StatusKind::kInUse, "open for writing");
    return PlatformWrapper::CheckSettled(file);
  }

  Status CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) override {
    if (Plan->Hit(Op::kSettle, copy.path.c_str()))
      return Status::Error(StatusKind::kInUse, "open for writing");
    return PlatformWrapper::CheckSettledBeside(copy, kept);
  }

  Status DeleteListed(const char* path) override {
    if (Plan->Hit(Op::kDelete, path)) return ErrorStatus(EACCES);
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
    // A list starts counting at offset 0. Only handles opened here are kList, so ListGetByte
    // counts no other handle.
    if (list.ok()) SetListOffset(Number(*list), 0);
    return list;
  }

  // Counts the bytes of the list; the byte at a list-read rule's offset is
  // not delivered: the read that reaches it fails, and every later one.
  int ListGetByte(FileHandle& list) override {
    const int number = Number(list);
    if (KindOf(number) != HandleKind::kList) return PlatformWrapper::ListGetByte(list);
    unsigned long long offset = ListOffset(number);
    // Once broken, a list keeps failing; once its end was read, it keeps answering kListEnd
    // without reading again. Example: with at=3, bytes 0 to 2 are delivered and the fourth read
    // fails.
    if (offset == kListBroken) return kListFailed;
    if (offset == kListDone) return kListEnd;
    if (Plan->Hit(Op::kListRead, PathOf(number), offset)) {
      SetListOffset(number, kListBroken);
      return kListFailed;
    }
    const int c = PlatformWrapper::ListGetByte(list);
    // Only delivered bytes advance the offset. An inner failure leaves the offset as it was, so
    // the same offset is asked again next time.
    if (c >= 0) SetListOffset(number, offset + 1);
    if (c == kListEnd) SetListOffset(number, kListDone);
    return c;
  }

  Status ListFailure(const FileHandle& list) override {
    const int number = Number(list);
    // A list broken by a rule reports EIO; any other failure is the inner platform's.
    if (KindOf(number) == HandleKind::kList && ListOffset(number) == kListBroken)
      return ErrorStatus(EIO);
    return PlatformWrapper::ListFailure(list);
  }

  Result<FileHandle> OpenDir(const FileHandle& parent, const char* name,
                             FileIdentity* identity) override {
    if (Plan->Hit(Op::kDirOpen, name)) return ErrorStatus(EACCES);
    return Named(PlatformWrapper::OpenDir(parent, name, identity), name, HandleKind::kOther);
  }

  Result<bool> DirNext(FileHandle& dir, DirEntry* entry) override {
    if (Plan->Hit(Op::kDirNext, PathOf(Number(dir)))) return ErrorStatus(EIO);
    return PlatformWrapper::DirNext(dir, entry);
  }

  Status RestoreCurrentDir(const FileHandle& saved) override {
    // Matched with no path, so only a rule without match can hit it.
    if (Plan->Hit(Op::kRestoreDir, nullptr)) return ErrorStatus(ENOENT);
    return PlatformWrapper::RestoreCurrentDir(saved);
  }

 private:
  // A list's offset once a read has failed, and once its end was read.
  static constexpr unsigned long long kListBroken = ~0ull;
  // The two largest unsigned long long values, kept apart from the offsets counted up from 0.
  static constexpr unsigned long long kListDone = ~0ull - 1;

  // Closed handles get -1, which Tracked rejects, so they have no path and no kind.
  static int Number(const FileHandle& handle) {
    return handle.IsOpen() ? static_cast<int>(handle.Number()) : -1;
  }
  static bool Tracked(int number) { return number >= 0 && number < kMaxNamedHandles; }

  // The handle opened, remembered by the path it was opened with.
  Result<FileHandle> Named(Result<FileHandle> opened, const char* path, HandleKind kind) {
    if (opened.ok()) Remember(Number(*opened), path, kind);
    return opened;
  }

  // Numbers at or above kMaxNamedHandles are not recorded, so their calls are matched with no
  // path. A copy that cannot be allocated leaves the path null, with the same effect. A path
  // recorded earlier for the same number is freed.
  void Remember(int number, const char* path, HandleKind kind) {
    if (!Tracked(number)) return;
    // The copy is made before the lock: malloc itself may ask the plan.
    char* copy = nullptr;
    if (path) {
      const size_t size = strlen(path) + 1;
      copy = static_cast<char*>(Allocate(size));
      if (copy) memcpy(copy, path, size);
    }
    std::lock_guard<std::mutex> guard(Lock);
    free(Paths[number]);
    Paths[number] = copy;
    Kinds[number] = kind;
  }

  // Resets the record to its zero state (no path, kOther, offset 0) and frees the old path once
  // the lock is released.
  void Forget(int number) {
    if (!Tracked(number)) return;
    char* old;
    {
      std::lock_guard<std::mutex> guard(Lock);
      old = Paths[number];
      Paths[number] = nullptr;
      Kinds[number] = HandleKind::kOther;
      ListOffsets[number] = 0;
    }
    free(old);
  }

  const char* PathOf(int number) {
    std::lock_guard<std::mutex> guard(Lock);
    return Tracked(number) ? Paths[number] : nullptr;
  }

  HandleKind KindOf(int number) {
    std::lock_guard<std::mutex> guard(Lock);
    return Tracked(number) ? Kinds[number] : HandleKind::kOther;
  }

  unsigned long long ListOffset(int number) {
    std::lock_guard<std::mutex> guard(Lock);
    return ListOffsets[number];
  }

  void SetListOffset(int number, unsigned long long offset) {
    if (!Tracked(number)) return;
    std::lock_guard<std::mutex> guard(Lock);
    ListOffsets[number] = offset;
  }

  long long ReadAllowance(const FileHandle& file, size_t size) {
    return Allowance(Plan->Hit(Op::kRead, PathOf(Number(file))), size);
  }

  // The reclaim's moments between its checks and the change (asked with
  // the copy's path) and after a link's exchange (asked with another): a
  // replace or exchanged rule, matched on copyPath, holds or fails it there.
  ReplaceGate HeldGate(const ReplaceGate& gate, const std::string& copyPath) {
    // The returned gate captures gate, copyPath and the plan pointer by value. The inner gate is
    // asked only when no rule failed the moment.
    FaultPlan* plan = Plan;
    return [gate, copyPath, plan](const char* path) {
      // Both ops are matched against copyPath, whatever path the moment is asked with.
      const Op op = copyPath == path ? Op::kReplace : Op::kExchanged;
      if (plan->Hit(op, copyPath.c_str())) return ErrorStatus(EIO);
      return gate ? gate(path) : Status::Ok();
    };
  }

  FaultPlan* const Plan;
  const std::unique_ptr<FaultPlan> OwnedPlan;
  void* (*const Allocate)(size_t);
  // The records below, apart from the plan's own lock: a record is made
  // while no rule waits.
  std::mutex Lock;
  // Indexed by handle number. A zero entry means no path, kOther and offset 0.
  char* Paths[kMaxNamedHandles] = {};
  HandleKind Kinds[kMaxNamedHandles] = {};
  unsigned long long ListOffsets[kMaxNamedHandles] = {};
};

}  // namespace

// Owns a plan parsed from text. A malformed plan is returned as its status, and no platform is
// made. Records are allocated with malloc, and the tallies are written when the platform is
// destroyed.
Result<std::unique_ptr<Platform>> MakeFaultyPlatform(std::unique_ptr<Platform> base,
                                                     const std::string& plan) {
  std::unique_ptr<FaultPlan> owned(new FaultPlan);
  Status parsed = owned->Parse(plan.c_str());
  if (!parsed.ok()) return parsed;
  FaultPlan* rules = owned.get();
  std::unique_ptr<Platform> faulty(
      new FaultyPlatform(std::move(base), rules, std::move(owned), malloc));
  return faulty;
}

// Shares plan with its caller, who must keep it alive as long as the platform. Nothing is written
// at destruction, and records are allocated through allocate.
std::unique_ptr<Platform> MakeFaultyPlatform(std::unique_ptr<Platform> base, FaultPlan* plan,
                                             void* (*allocate)(size_t)) {
  return std::unique_ptr<Platform>(new FaultyPlatform(std::move(base), plan, nullptr, allocate));
}
