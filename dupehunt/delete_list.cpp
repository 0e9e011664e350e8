// The delete list (/D=) and the rules of which copy stays (/K=).
#include "dupehunt/delete_list.h"

#include <utility>

#include "dupehunt/file_table.h"
#include "dupehunt/path_names.h"
#include "library/reporter.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// why is appended directly to the shown path, so it must begin with a space.
void Warn(Reporter* reporter, const std::string& path, const char* why) {
  reporter->Warn(ShowableText(path.c_str()) + why);
}

const char kChanged[] = "it changed since the comparison";
const char kKeptChanged[] = "the copy its group keeps changed since the comparison";
const char kOpen[] = "it is open for writing";

}  // namespace

namespace {

struct KeepOrderName {
  KeepOrder order;
  const char* name;
  const char* rule;  // what the order weighs, after /K= and who can remove a copy
};

// One table serves both ParseKeepOrder and Describe; each rule's wording follows the measures
// Before weighs for that order.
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
  // Only the modification time counts; the change time recorded with it is not compared.
  if (a.modifiedSeconds != b.modifiedSeconds) return a.modifiedSeconds < b.modifiedSeconds ? -1 : 1;
  if (a.modifiedNanoseconds != b.modifiedNanoseconds)
    return a.modifiedNanoseconds < b.modifiedNanoseconds ? -1 : 1;
  return 0;
}

int CompareLength(const std::string& a, const std::string& b) {
  // Lengths are the paths' sizes in bytes.
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

const char* KeptBecause(const RecordedFile& file) {
  return file.protectedCopy ? "below /K=" : "the keep order (/O=)";
}

// Only value is folded to lower case, so word must already be lower case: "Oldest" matches
// "oldest", but "old" does not, as the lengths differ.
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

// A path below no start path gets StartPaths.size() and so ranks after every start path: with
// start paths "/a" and "/b", "/b/x" gives 1 and "/c/x" gives 2.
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

bool KeepRules::Before(const RecordedFile& a, const RecordedFile& b) const {
  // Each measure as -1 (a first), 0 or 1, in the order's turn.
  const int start = StartOf(a.path) == StartOf(b.path)  ? 0
                    : StartOf(a.path) < StartOf(b.path) ? -1
                                                        : 1;
  const int age = CompareAge(a.times, b.times);
  const int length = CompareLength(a.path, b.path);
  int measures[3] = {start, age, length};
  switch (Order) {
    case KeepOrder::kStart:
    case KeepOrder::kFirst:
      break;
    case KeepOrder::kOldest:
      measures[0] = age;
      measures[1] = start;
      break;
    case KeepOrder::kNewest:
      // Negating the age puts the newer copy first: when a is newer than b, age is 1, the measure
      // is -1, and a comes first.
      measures[0] = -age;
      measures[1] = start;
      break;
    case KeepOrder::kShortest:
    case KeepOrder::kLongest:
      measures[0] = Order == KeepOrder::kShortest ? length : -length;
      measures[1] = start;
      measures[2] = age;
      break;
  }
  for (int measure : measures)
    if (measure != 0) return measure < 0;
  return a.path < b.path;
}

void KeepRules::Split(const std::vector<RecordedFile>& group,
                      std::vector<const RecordedFile*>* kept,
                      std::vector<const RecordedFile*>* listed) const {
  kept->clear();
  listed->clear();
  // Protected copies are all kept; the keep order then picks among them, or among the unprotected
  // copies when none is protected.
  for (const RecordedFile& file : group) (file.protectedCopy ? kept : listed)->push_back(&file);
  std::vector<const RecordedFile*>* candidates = kept->empty() ? listed : kept;
  if (candidates->empty()) return;
  // The copies no other user can take away, when they count, are weighed
  // first.
  std::vector<char> owned(candidates->size(), 0);
  // Without Owners every owned flag stays 0, and the choice falls to the order alone.
  if (Owners != nullptr) {
    for (size_t k = 0; k < candidates->size(); ++k)
      owned[k] = OnlyAdministratorCanRemove(*(*candidates)[k]) ? 1 : 0;
  }
  size_t best = 0;
  for (size_t k = 1; k < candidates->size(); ++k) {
    // A copy only the administrator can remove beats one that another user can remove, whatever
    // the order says.
    if (owned[k] != owned[best]) {
      if (owned[k] != 0) best = k;
      continue;
    }
    // Under kFirst, best moves only for ownership, so the copy first in log order among equals
    // stays chosen.
    if (Order != KeepOrder::kFirst && Before(*(*candidates)[k], *(*candidates)[best])) best = k;
  }
  const RecordedFile* keep = (*candidates)[best];
  // The chosen copy ends first in kept: it is moved to the front among the protected copies, or
  // moved from listed into an empty kept. For example, unprotected A, B and C with C oldest under
  // oldest give kept {C} and listed {A, B}.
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
  // For kOldest without Owners the line reads "Kept: below /K=, the oldest, the earliest start
  // path, the shortest path, then byte order (/O=oldest).".
  return line + " (/O=" + name + ").\n";
}

Status DeleteList::Begin(const char* name) {
  Discard();
  // The counts are reset only once the new list has begun; a failed begin still leaves the earlier
  // list discarded.
  const Status begun = ListFile.Begin(name);
  if (!begun.ok()) return begun;
  NameCount = 0;
  ByteCount = 0;
  KeptCount = 0;
  KeptBytes = 0;
  return Status::Ok();
}

bool DeleteList::StillAsCompared(const RecordedFile& file) const {
  CheckedFile checked(Files);
  // Any result but kOk counts as changed.
  return checked.Open(file) == ReadResult::kOk;
}

void DeleteList::TakeGroup(const std::vector<RecordedFile>& group) {
  if (!ListFile.Begun() || !ListFile.Writing()) return;
  std::vector<const RecordedFile*> kept, listed;
  Rules.Split(group, &kept, &listed);
  // All copies in one group share one size, so each extra kept copy adds group.front().size to the
  // kept bytes.
  if (kept.size() > 1) {
    KeptCount += kept.size() - 1;
    KeptBytes += (kept.size() - 1) * group.front().size;
  }
  // A group with nothing to list is settled here and never reaches Commit.
  if (listed.empty()) {
    for (const RecordedFile* file : kept) Tell(*file, Fate::kKept, KeptBecause(*file));
    return;
  }
  TakenGroup taken;
  for (const RecordedFile* file : kept) {
    if (StillAsCompared(*file)) taken.kept.push_back(*file);
  }
  // Only kept copies still as compared are held for Commit; if none is, the whole group is left,
  // so that no copy of it is listed.
  if (taken.kept.empty()) {
    Warnings->Warn("nothing of the group of " + ShowableText(group.front().path.c_str()) +
                   " is listed: the copy it keeps changed since the comparison");
    for (const RecordedFile& file : group) Tell(file, Fate::kLeft, kKeptChanged);
    return;
  }
  for (const RecordedFile* file : listed) {
    if (file->path.size() >= kLongestPath) {
      Warn(Warnings, file->path, " is not listed: its path is too long for Purgon32");
      Tell(*file, Fate::kLeft, "its path is too long for Purgon32");
    } else if (!StillAsCompared(*file)) {
      Warn(Warnings, file->path, " is not listed: it changed since the comparison");
      Tell(*file, Fate::kLeft, kChanged);
    } else {
      taken.listed.push_back(*file);
    }
  }
  // Listing waits for Commit, which checks each held copy again before its name is written.
  if (!taken.listed.empty()) Taken.push_back(std::move(taken));
}

void DeleteList::Tell(const RecordedFile& file, Fate fate, const std::string& why) const {
  if (Fates != nullptr) Fates->FileFate(file, fate, why);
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
  // busy is the first kept copy found open for writing.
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
  // Every held group has at least one kept copy, because TakeGroup holds no group without one.
  const std::string& first = group.kept.front().path;
  // A changed kept copy with no settled one leaves the whole group; a listed copy may take the
  // kept copy's place only when every kept copy was open for writing.
  if (keeper == nullptr && keptChanged) {
    Warnings->Warn("nothing of the group of " + ShowableText(first.c_str()) +
                   " is listed: the copy it keeps changed since the comparison");
    for (const RecordedFile& file : group.kept) Tell(file, Fate::kLeft, kKeptChanged);
    for (const RecordedFile& file : group.listed) Tell(file, Fate::kLeft, kKeptChanged);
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
      Tell(file, Fate::kLeft, kOpen);
    } else if (!settled.ok() && keeper != nullptr && settled.Is(StatusKind::kFailed)) {
      Warn(Warnings, file.path, (" is not listed: " + settled.message()).c_str());
      Tell(file, Fate::kLeft, settled.message());
    } else if (!settled.ok()) {
      Warn(Warnings, file.path, " is not listed: it changed since the comparison");
      Tell(file, Fate::kLeft, kChanged);
    } else if (keeper == nullptr) {
      keeper = &file;
      Warnings->Warn(ShowableText(busy->path.c_str()) + " is open for writing: " +
                     ShowableText(file.path.c_str()) + " is kept in its place");
      Tell(file, Fate::kKept, "in place of a copy open for writing");
    } else {
      List(file);
    }
  }
  // Neither a kept nor a listed copy was settled, so the group lists nothing.
  if (keeper == nullptr) {
    Warnings->Warn("nothing of the group of " + ShowableText(first.c_str()) +
                   " is listed: the copy it keeps is open for writing");
  }
}

Status DeleteList::Commit() {
  if (!ListFile.Begun()) return Status::Error(StatusKind::kFailed, "no list was begun");
  for (const TakenGroup& group : Taken) {
    // Once the list stops writing, no further group is checked or listed.
    if (!ListFile.Writing()) break;
    ListSettled(group);
  }
  Taken.clear();
  // The held groups' memory is released before the list file is committed.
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
  // Held groups are dropped without being listed, and no fate is told for them.
  Taken.clear();
}
