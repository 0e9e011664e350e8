// The delete list (/D=) and the rules of which copy stays (/K=).
#include "dupehunt/outputs/delete_list.h"

#include <utility>

#include "dupehunt/scan/file_table.h"
#include "dupehunt/scan/path_names.h"
#include "library/reporter.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

void Warn(Reporter* reporter, const std::string& path, const char* why) {
  reporter->Warn(ShowableText(path.c_str()) + why);
}

const char kChanged[] = "it changed since the comparison";
const char kKeptChanged[] = "the copy its group keeps changed since the comparison";
const char kOpen[] = "it is open for writing";
const char kTooLong[] = "its path is too long for Purgon32";
// Counted for a copy whose last look beside the copy kept failed; its fate
// tells that look's own reason.
const char kNotShownAlike[] = "it could not be shown alike to the copy it keeps again";

// Why a copy to list was left out: its fate's reason, and how the line
// after "Listed:" counts it. The copies left out of one run are counted in
// this order.
struct LeftOutReason {
  const char* why;
  const char* label;
};
const LeftOutReason kLeftOutReasons[] = {
    {kChanged, "changed since the comparison"},
    {kKeptChanged, "whose kept copy changed"},
    {kOpen, "open for writing"},
    {kTooLong, "with a path too long for Purgon32"},
    {kNotShownAlike, "not shown alike to the kept copy again"},
};
static_assert(sizeof(kLeftOutReasons) / sizeof(kLeftOutReasons[0]) == kLeftOutReasonCount,
              "a count for each reason");

}  // namespace

namespace {

struct KeepOrderName {
  KeepOrder order;
  const char* name;
  const char* rule;  // what the order weighs, after /K= and who can remove a copy
};

const KeepOrderName kKeepOrders[] = {
    {KeepOrder::kStart, "start", "the earliest start path, the oldest, the shortest path"},
    {KeepOrder::kFirst, "first", "the first in the log"},
    {KeepOrder::kOldest, "oldest", "the oldest, the earliest start path, the shortest path"},
    {KeepOrder::kNewest, "newest", "the newest, the earliest start path, the shortest path"},
    {KeepOrder::kShortest, "shortest", "the shortest path, the earliest start path, the oldest"},
    {KeepOrder::kLongest, "longest", "the longest path, the earliest start path, the oldest"},
};

// -1, 0 or 1 as a is older than, as old as, or newer than b.
int CompareAge(const FileTimes& a, const FileTimes& b) {
  if (a.modifiedSeconds != b.modifiedSeconds) return a.modifiedSeconds < b.modifiedSeconds ? -1 : 1;
  if (a.modifiedNanoseconds != b.modifiedNanoseconds)
    return a.modifiedNanoseconds < b.modifiedNanoseconds ? -1 : 1;
  return 0;
}

int CompareLength(const std::string& a, const std::string& b) {
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

const char* KeptBecause(const RecordedFile& file) {
  return file.protectedCopy ? "below /K=" : "the keep order (/O=)";
}

bool SameWord(const char* value, const char* word) {
  for (; *value != '\0' && *word != '\0'; ++value, ++word) {
    const char x =
        (*value >= 'A' && *value <= 'Z') ? static_cast<char>(*value - 'A' + 'a') : *value;
    if (x != *word) return false;
  }
  return *value == '\0' && *word == '\0';
}

bool ParseKeepOrder(const char* value, KeepOrder* order) {
  for (const KeepOrderName& named : kKeepOrders) {
    if (!SameWord(value, named.name)) continue;
    *order = named.order;
    return true;
  }
  return false;
}

size_t KeepRules::StartOf(const std::string& path) const {
  for (size_t k = 0; k < StartPaths.size(); ++k)
    if (PathWithin(path, StartPaths[k])) return k;
  return StartPaths.size();
}

bool KeepRules::OnlyAdministratorCanRemove(const RecordedFile& file) const {
  // Asked of the copy compared: a name swapped since names another file
  // and does not count.
  return Owners->OnlyAdministratorCanRemove(file);
}

bool KeepRules::Before(const RecordedFile& a, const RecordedFile& b, int* measure,
                       const char** name) const {
  static const char kStartName[] = "the earliest start path";
  static const char kOldestName[] = "the oldest";
  static const char kShortestName[] = "the shortest path";
  // Each measure as -1 (a first), 0 or 1, in the order's turn, with its name.
  const int start = StartOf(a.path) == StartOf(b.path)  ? 0
                    : StartOf(a.path) < StartOf(b.path) ? -1
                                                        : 1;
  const int age = CompareAge(a.times, b.times);
  const int length = CompareLength(a.path, b.path);
  int measures[3] = {start, age, length};
  const char* names[3] = {kStartName, kOldestName, kShortestName};
  switch (Order) {
    case KeepOrder::kStart:
    case KeepOrder::kFirst:
      break;
    case KeepOrder::kOldest:
    case KeepOrder::kNewest:
      measures[0] = Order == KeepOrder::kOldest ? age : -age;
      names[0] = Order == KeepOrder::kOldest ? kOldestName : "the newest";
      measures[1] = start;
      names[1] = kStartName;
      break;
    case KeepOrder::kShortest:
    case KeepOrder::kLongest:
      measures[0] = Order == KeepOrder::kShortest ? length : -length;
      names[0] = Order == KeepOrder::kShortest ? kShortestName : "the longest path";
      measures[1] = start;
      names[1] = kStartName;
      measures[2] = age;
      names[2] = kOldestName;
      break;
  }
  int at = 0;
  while (at < 3 && measures[at] == 0) ++at;
  if (measure != nullptr) *measure = at;
  if (name != nullptr) *name = at < 3 ? names[at] : "byte order";
  return at < 3 ? measures[at] < 0 : a.path < b.path;
}

void KeepRules::Split(const std::vector<RecordedFile>& group,
                      std::vector<const RecordedFile*>* kept,
                      std::vector<const RecordedFile*>* listed, const char** decidedBy) const {
  kept->clear();
  listed->clear();
  for (const RecordedFile& file : group) (file.protectedCopy ? kept : listed)->push_back(&file);
  std::vector<const RecordedFile*>* candidates = kept->empty() ? listed : kept;
  if (candidates->empty()) return;
  // The copies no other user can take away, when they count, are weighed
  // first.
  std::vector<char> owned(candidates->size(), 0);
  if (Owners != nullptr) {
    for (size_t k = 0; k < candidates->size(); ++k)
      owned[k] = OnlyAdministratorCanRemove(*(*candidates)[k]) ? 1 : 0;
  }
  size_t best = 0;
  for (size_t k = 1; k < candidates->size(); ++k) {
    if (owned[k] != owned[best]) {
      if (owned[k] != 0) best = k;
      continue;
    }
    if (Order != KeepOrder::kFirst && Before(*(*candidates)[k], *(*candidates)[best])) best = k;
  }
  if (decidedBy != nullptr) {
    // The measure that told the kept copy from the copy closest to it: the
    // latest in the order's turn that any other copy needed.
    int latest = -1;
    *decidedBy = "below /K=";
    for (size_t k = 0; candidates == listed && k < candidates->size(); ++k) {
      if (k == best) continue;
      int measure = 0;
      const char* name = "one no other user can remove";
      if (owned[k] == owned[best]) {
        if (Order == KeepOrder::kFirst) {
          name = "the first in the log";
        } else {
          (void)Before(*(*candidates)[best], *(*candidates)[k], &measure, &name);
        }
        ++measure;
      }
      if (measure <= latest) continue;
      latest = measure;
      *decidedBy = name;
    }
  }
  const RecordedFile* keep = (*candidates)[best];
  candidates->erase(candidates->begin() + static_cast<std::ptrdiff_t>(best));
  if (candidates == kept) {
    kept->insert(kept->begin(), keep);
  } else {
    kept->push_back(keep);
  }
}

std::string KeepRules::Describe() const {
  const char* name = "";
  const char* rule = "";
  for (const KeepOrderName& named : kKeepOrders) {
    if (named.order != Order) continue;
    name = named.name;
    rule = named.rule;
  }
  std::string line = "Kept: below /K=, ";
  if (Owners != nullptr) line += "one no other user can remove, ";
  line += rule;
  if (Order != KeepOrder::kFirst) line += ", then byte order";
  return line + " (/O=" + name + ").\n";
}

Status DeleteList::Begin(const char* name) {
  Discard();
  const Status begun = ListFile.Begin(name);
  if (!begun.ok()) return begun;
  NameCount = 0;
  ByteCount = 0;
  KeptCount = 0;
  KeptBytes = 0;
  for (uint64_t& count : LeftOut) count = 0;
  return Status::Ok();
}

bool DeleteList::StillAsCompared(const RecordedFile& file) const {
  CheckedFile checked(Files);
  return checked.Open(file).ok();
}

void DeleteList::TakeGroup(const std::vector<RecordedFile>& group) {
  if (!ListFile.Begun() || !ListFile.Writing()) return;
  std::vector<const RecordedFile*> kept, listed;
  Rules.Split(group, &kept, &listed);
  if (kept.size() > 1) {
    KeptCount += kept.size() - 1;
    KeptBytes += (kept.size() - 1) * group.front().size;
  }
  if (listed.empty()) {
    for (const RecordedFile* file : kept) Tell(*file, Fate::kKept, KeptBecause(*file));
    return;
  }
  TakenGroup taken;
  for (const RecordedFile* file : kept) {
    if (StillAsCompared(*file)) taken.kept.push_back(*file);
  }
  if (taken.kept.empty()) {
    Warnings->Warn("nothing of the group of " + ShowableText(group.front().path.c_str()) +
                   " is listed: the copy it keeps changed since the comparison");
    for (const RecordedFile* file : kept) Tell(*file, Fate::kLeft, kKeptChanged);
    for (const RecordedFile* file : listed) LeaveOut(*file, kKeptChanged);
    return;
  }
  for (const RecordedFile* file : listed) {
    if (file->path.size() >= kLongestPath) {
      Warn(Warnings, file->path, " is not listed: its path is too long for Purgon32");
      LeaveOut(*file, kTooLong);
    } else if (!StillAsCompared(*file)) {
      Warn(Warnings, file->path, " is not listed: it changed since the comparison");
      LeaveOut(*file, kChanged);
    } else {
      taken.listed.push_back(*file);
    }
  }
  if (!taken.listed.empty()) Taken.push_back(std::move(taken));
}

void DeleteList::Tell(const RecordedFile& file, Fate fate, const std::string& why) const {
  if (Fates != nullptr) Fates->FileFate(file, fate, why);
}

void DeleteList::LeaveOut(const RecordedFile& file, const char* why, const std::string& told) {
  Tell(file, Fate::kLeft, told.empty() ? std::string(why) : told);
  for (size_t k = 0; k < kLeftOutReasonCount; ++k)
    if (kLeftOutReasons[k].why == why) ++LeftOut[k];
}

std::string DeleteList::LeftOutLine() const {
  uint64_t all = 0;
  std::string counts;
  for (size_t k = 0; k < kLeftOutReasonCount; ++k) {
    if (LeftOut[k] == 0) continue;
    all += LeftOut[k];
    counts +=
        (counts.empty() ? "" : ", ") + std::to_string(LeftOut[k]) + " " + kLeftOutReasons[k].label;
  }
  if (all == 0) return std::string();
  return "Left out: " + std::to_string(all) + " file(s): " + counts + ".\n";
}

void DeleteList::List(const RecordedFile& file) {
  ListFile.Write(file.path + '\n');
  Tell(file, Fate::kListed, "");
  ++NameCount;
  ByteCount += file.size;
}

void DeleteList::ListSettled(const TakenGroup& group) {
  // A copy that stays must still hold the bytes compared: a kept copy
  // changed since means the group lists nothing; one open for writing may
  // be changing, and a listed copy that is settled is kept in its place.
  const RecordedFile* keeper = nullptr;
  const RecordedFile* busy = nullptr;
  bool keptChanged = false;
  for (const RecordedFile& file : group.kept) {
    const Status settled = Files.CheckSettled(file);
    if (settled.ok()) {
      keeper = &file;
      break;
    }
    if (settled.Is(StatusKind::kInUse)) {
      if (busy == nullptr) busy = &file;
    } else {
      keptChanged = true;
    }
  }
  const std::string& first = group.kept.front().path;
  if (keeper == nullptr && keptChanged) {
    Warnings->Warn("nothing of the group of " + ShowableText(first.c_str()) +
                   " is listed: the copy it keeps changed since the comparison");
    for (const RecordedFile& file : group.kept) Tell(file, Fate::kLeft, kKeptChanged);
    for (const RecordedFile& file : group.listed) LeaveOut(file, kKeptChanged);
    return;
  }
  for (const RecordedFile& file : group.kept)
    Tell(file, Fate::kKept, &file == keeper || file.protectedCopy ? KeptBecause(file) : kOpen);
  for (const RecordedFile& file : group.listed) {
    // Beside the copy kept, so that a write its times cannot show is found
    // by the bytes.
    const Status settled =
        keeper != nullptr ? Files.CheckSettledBeside(file, *keeper) : Files.CheckSettled(file);
    if (settled.Is(StatusKind::kInUse)) {
      Warn(Warnings, file.path, " is not listed: it is open for writing");
      LeaveOut(file, kOpen);
    } else if (!settled.ok() && keeper != nullptr && settled.Is(StatusKind::kFailed)) {
      Warn(Warnings, file.path, (" is not listed: " + settled.message()).c_str());
      LeaveOut(file, kNotShownAlike, settled.message());
    } else if (!settled.ok()) {
      Warn(Warnings, file.path, " is not listed: it changed since the comparison");
      LeaveOut(file, kChanged);
    } else if (keeper == nullptr) {
      keeper = &file;
      Warnings->Warn(ShowableText(busy->path.c_str()) + " is open for writing: " +
                     ShowableText(file.path.c_str()) + " is kept in its place");
      Tell(file, Fate::kKept, "in place of a copy open for writing");
    } else {
      List(file);
    }
  }
  if (keeper == nullptr) {
    Warnings->Warn("nothing of the group of " + ShowableText(first.c_str()) +
                   " is listed: the copy it keeps is open for writing");
  }
}

Status DeleteList::Commit() {
  if (!ListFile.Begun()) return Status::Error(StatusKind::kFailed, "no list was begun");
  for (const TakenGroup& group : Taken) {
    if (!ListFile.Writing()) break;
    ListSettled(group);
  }
  Taken.clear();
  Taken.shrink_to_fit();
  const Status committed = ListFile.Commit();
  if (!committed.ok()) {
    Warnings->Warn("the delete list " + ShowableText(ListFile.Name().c_str()) +
                   " was not written: " + committed.message() + ".");
  }
  return committed;
}

void DeleteList::Discard() {
  ListFile.Discard();
  Taken.clear();
}
