// The delete list (/D=).
#include "dupehunt/outputs/delete_list.h"

#include <functional>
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

const char kOpen[] = "it is open for writing";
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
    {kLeftChanged, "changed since the comparison"},
    {kLeftKeptChanged, "whose kept copy changed"},
    {kOpen, "open for writing"},
    {kLeftTooLong, "with a path too long for Purgon32"},
    {kNotShownAlike, "not shown alike to the kept copy again"},
};
static_assert(sizeof(kLeftOutReasons) / sizeof(kLeftOutReasons[0]) == kLeftOutReasonCount,
              "a count for each reason");

// How a record of the groups taken tells its file.
constexpr uint8_t kKeeperTag = 1;  // the copy first looked at; a group begins with it
constexpr uint8_t kKeptTag = 2;
constexpr uint8_t kListedTag = 3;

}  // namespace

const char kLeftChanged[] = "it changed since the comparison";
const char kLeftKeptChanged[] = "the copy its group keeps changed since the comparison";
const char kLeftTooLong[] = "its path is too long for Purgon32";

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

void DeleteList::DecidedGroupBegins(const DecidedGroup& group) {
  Taking = ListFile.Begun() && ListFile.Writing() && !group.heldAtView;
  GroupKept = 0;
  GroupSize = group.size;
  if (Taking && group.keeper != nullptr) Pending.Append(*group.keeper, kKeeperTag);
}

void DeleteList::FileDecided(const DecidedFile& file) {
  if (!Taking) return;
  if (file.kept) ++GroupKept;
  if (file.told == FateTold::kNow && file.fate == Fate::kLeft) Count(file.why);
  if (file.told != FateTold::kAtEnd || file.keeper) return;
  Pending.Append(*file.file, file.kept ? kKeptTag : kListedTag);
}

void DeleteList::DecidedGroupEnds() {
  if (!Taking || GroupKept <= 1) return;
  KeptCount += GroupKept - 1;
  KeptBytes += (GroupKept - 1) * GroupSize;
}

void DeleteList::Tell(const RecordedFile& file, Fate fate, const std::string& why) const {
  if (Fates != nullptr) Fates->FileFate(file, fate, why);
}

void DeleteList::Count(const std::string& why) {
  for (size_t k = 0; k < kLeftOutReasonCount; ++k)
    if (why == kLeftOutReasons[k].why) ++LeftOut[k];
}

void DeleteList::LeaveOut(const RecordedFile& file, const char* why, const std::string& told) {
  Tell(file, Fate::kLeft, told.empty() ? std::string(why) : told);
  Count(why);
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

uint64_t DeleteList::ListSettled(uint64_t from) {
  // Visits the group's records from its keeper on (its kept copies or its
  // copies to list) until visit returns false; returns where the next
  // group begins, or where the visit stopped.
  const auto visit = [this, from](bool kept,
                                  const std::function<bool(uint64_t, const RecordedFile&)>& take) {
    SpillFile::Reader reader(Pending, from);
    RecordedFile file;
    uint8_t tag = 0;
    uint64_t at = reader.Place();
    while (reader.Next(&file, &tag)) {
      if (tag == kKeeperTag && at != from) break;
      if ((tag != kListedTag) == kept && !take(at, file)) break;
      at = reader.Place();
    }
    return at;
  };
  // A copy that stays must still hold the bytes compared: a kept copy
  // changed since means the group lists nothing; one open for writing may
  // be changing, and a listed copy that is settled is kept in its place.
  RecordedFile keeper, busy, first;
  uint64_t keeperAt = 0;
  bool kept = false;
  bool anyBusy = false;
  bool keptChanged = false;
  (void)visit(true, [&](uint64_t at, const RecordedFile& file) {
    if (at == from) first = file;
    const Status settled = ThePlatform.CheckSettled(file);
    if (settled.ok()) {
      keeper = file;
      keeperAt = at;
      kept = true;
      return false;
    }
    if (settled.Is(StatusKind::kInUse)) {
      if (!anyBusy) busy = file;
      anyBusy = true;
    } else {
      keptChanged = true;
    }
    return true;
  });
  // Records that cannot be read back end the list: Commit fails.
  if (!Pending.Failure().ok()) return Pending.End();
  if (!kept && keptChanged) {
    Warnings->Warn("nothing of the group of " + ShowableText(first.path.c_str()) +
                   " is listed: the copy it keeps changed since the comparison");
    (void)visit(true, [&](uint64_t, const RecordedFile& file) {
      Tell(file, Fate::kLeft, kLeftKeptChanged);
      return true;
    });
    return visit(false, [&](uint64_t, const RecordedFile& file) {
      LeaveOut(file, kLeftKeptChanged);
      return true;
    });
  }
  (void)visit(true, [&](uint64_t at, const RecordedFile& file) {
    Tell(file, Fate::kKept,
         (kept && at == keeperAt) || file.protectedCopy ? KeptBecause(file) : kOpen);
    return true;
  });
  const uint64_t end = visit(false, [&](uint64_t, const RecordedFile& file) {
    // Beside the copy kept, so that a write its times cannot show is found
    // by the bytes.
    const Status settled =
        kept ? ThePlatform.CheckSettledBeside(file, keeper) : ThePlatform.CheckSettled(file);
    if (settled.Is(StatusKind::kInUse)) {
      Warn(Warnings, file.path, " is not listed: it is open for writing");
      LeaveOut(file, kOpen);
    } else if (!settled.ok() && kept && settled.Is(StatusKind::kFailed)) {
      Warn(Warnings, file.path, (" is not listed: " + settled.message()).c_str());
      LeaveOut(file, kNotShownAlike, settled.message());
    } else if (!settled.ok()) {
      Warn(Warnings, file.path, " is not listed: it changed since the comparison");
      LeaveOut(file, kLeftChanged);
    } else if (!kept) {
      keeper = file;
      kept = true;
      Warnings->Warn(ShowableText(busy.path.c_str()) + " is open for writing: " +
                     ShowableText(file.path.c_str()) + " is kept in its place");
      Tell(file, Fate::kKept, "in place of a copy open for writing");
    } else {
      List(file);
    }
    return true;
  });
  if (!kept) {
    Warnings->Warn("nothing of the group of " + ShowableText(first.path.c_str()) +
                   " is listed: the copy it keeps is open for writing");
  }
  return end;
}

Status DeleteList::Commit(DecisionSink* fates) {
  if (!ListFile.Begun()) return Status::Error(StatusKind::kFailed, "no list was begun");
  Fates = fates;
  for (uint64_t at = 0; at < Pending.End() && ListFile.Writing() && Pending.Failure().ok();)
    at = ListSettled(at);
  Fates = nullptr;
  Status committed = Pending.Failure();
  if (!committed.ok()) {
    ListFile.Discard();
  } else {
    committed = ListFile.Commit();
  }
  Pending.Discard();
  if (!committed.ok() && !committed.Is(StatusKind::kNoMemory)) {
    Warnings->Warn("the delete list " + ShowableText(ListFile.Name().c_str()) +
                   " was not written: " + committed.message() + ".");
  }
  return committed;
}

void DeleteList::Discard() {
  ListFile.Discard();
  Pending.Discard();
}
