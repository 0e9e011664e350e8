// The reclaim (/R=clone, /R=link).
#include "dupehunt/outputs/reclaim.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "library/common.h"
#include "library/output.h"
#include "library/reporter.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

std::string Shown(const std::string& path) { return ShowableText(path.c_str()); }

// Why a copy was left as it was, after "Warning: <path> is left as it was: ".
std::string Reason(const ReplaceOutcome& outcome, const RecordedFile& keeper) {
  const std::string keeps = "the copy it keeps, " + Shown(keeper.path);
  switch (outcome.result) {
    case ReplaceResult::kChanged:
      return "it changed since the comparison";
    case ReplaceResult::kKeptChanged:
      return keeps + ", changed since the comparison";
    case ReplaceResult::kOtherFileSystem:
      return "it lies on another file system than " + keeps;
    case ReplaceResult::kOtherSubvolume:
      return "it lies in another subvolume than " + keeps + " (a hard link cannot cross one)";
    case ReplaceResult::kOtherOwnership:
      return "its owner, group or mode differ from those of " + keeps;
    case ReplaceResult::kOtherAccess:
      return "its ACLs, extended attributes or file capabilities differ from those of " + keeps +
             " (" + ShowableText(outcome.detail.c_str()) + ")";
    case ReplaceResult::kOtherReach:
      return "the directories on its path let other users search or write them than those on "
             "the path of " +
             keeps;
    case ReplaceResult::kOtherNames:
      return "it has other names outside the scan";
    case ReplaceResult::kProtectedCopy:
      return outcome.detail;
    case ReplaceResult::kInUse:
      return "it is or was opened for writing";
    case ReplaceResult::kKeptInUse:
      return keeps + ", is or was opened for writing";
    case ReplaceResult::kCannotShareFile:
      return "it cannot share extents with " + keeps + ": " + outcome.detail;
    case ReplaceResult::kFailed: {
      std::string why = "it could not be replaced (" + outcome.detail + ")";
      if (outcome.leftBehind.empty()) return why;
      if (outcome.leftHoldsCopy)
        return why + "; its own bytes are now under " + Shown(outcome.leftBehind);
      return why + "; " + Shown(outcome.leftBehind) + ", a temporary second name of " +
             Shown(keeper.path) + ", is left behind";
    }
    case ReplaceResult::kReplaced:
    case ReplaceResult::kAlreadyOne:
    case ReplaceResult::kAlreadyShared:
    case ReplaceResult::kCannotShare:
    case ReplaceResult::kOverlay:
    case ReplaceResult::kCannotExchange:
    case ReplaceResult::kAccessHidden:
    case ReplaceResult::kPartlyShared:
      break;
  }
  return "";
}

// The one warning for a file system (or overlay) where no copy is replaced.
std::string UnableHere(const ReplaceOutcome& outcome, const RecordedFile& keeper) {
  const ReplaceResult result = outcome.result;
  if (result == ReplaceResult::kOverlay) {
    return Shown(keeper.path) +
           " lies on an overlay, where a link frees nothing: no copy on it was changed";
  }
  if (result == ReplaceResult::kCannotExchange) {
    return "the file system of " + Shown(keeper.path) +
           " cannot exchange two names in one step: no copy on it was linked";
  }
  if (result == ReplaceResult::kAccessHidden) {
    return "the file system of " + Shown(keeper.path) +
           " hides access rules or attributes of its files (" + outcome.detail +
           "): no copy on it was linked";
  }
  return "the file system of " + Shown(keeper.path) +
         " cannot share extents: no copy on it was changed";
}

// The warning for a copy that shares part of its extents with its kept file.
std::string PartlyShared(const ReplaceOutcome& outcome, const RecordedFile& copy,
                         const RecordedFile& keeper) {
  std::string why;
  switch (outcome.partResult) {
    case ReplaceResult::kChanged:
      why = Shown(copy.path) + " changed since the comparison";
      break;
    case ReplaceResult::kKeptChanged:
      why = Shown(keeper.path) + " changed since the comparison";
      break;
    default:
      why = "the rest could not be shared (" + outcome.detail + ")";
      break;
  }
  return Shown(copy.path) + " shares only its first " + std::to_string(outcome.shared) + " of " +
         std::to_string(copy.size) + " bytes with the copy it keeps, " + Shown(keeper.path) + ": " +
         why;
}

// Why a copy was left as it was: a rule of the reclaim's own, or a failure.
// The reasons of one run are counted and told in this table's order.
struct LeftReason {
  ReplaceResult result;
  bool holdLost;      // a writer broke the hold on the file (kInUse, kKeptInUse)
  bool failure;       // what should have been done could not be: exit code 6
  const char* label;  // after a count in "Left as they were: ..."
  // The one warning for several copies of a file system left for it, after
  // "<n> copies on the file system of <path> are left as they were: "; the
  // copy's detail follows it in parentheses. nullptr: each copy has its own
  // warning, or its file system one of its own.
  const char* many;
};

const LeftReason kLeftReasons[] = {
    {ReplaceResult::kChanged, false, false, "changed since the comparison",
     "each changed since the comparison"},
    {ReplaceResult::kKeptChanged, false, false, "whose kept copy changed",
     "the copy each keeps changed since the comparison"},
    {ReplaceResult::kOtherFileSystem, false, false, "on another file system",
     "each lies on another file system than the copy it keeps"},
    {ReplaceResult::kOtherSubvolume, false, false, "in another subvolume",
     "each lies in another subvolume than the copy it keeps (a hard link cannot cross one)"},
    {ReplaceResult::kOtherOwnership, false, false, "of another owner, group or mode",
     "the owner, group or mode of each differ from those of the copy it keeps"},
    {ReplaceResult::kOtherAccess, false, false, "with other ACLs or attributes",
     "the ACLs, extended attributes or file capabilities of each differ from those of the copy "
     "it keeps"},
    {ReplaceResult::kOtherNames, false, false, "with other names outside the scan",
     "each has other names outside the scan"},
    {ReplaceResult::kProtectedCopy, false, false, "protected against the change",
     "each is protected against the change"},
    {ReplaceResult::kInUse, false, false, "open for writing", "each is or was opened for writing"},
    {ReplaceResult::kKeptInUse, false, false, "whose kept copy is open for writing",
     "the copy each keeps is or was opened for writing"},
    {ReplaceResult::kOtherReach, false, false, "reached by other users",
     "the directories on the path of each let other users search or write them than those on "
     "the path of the copy it keeps"},
    {ReplaceResult::kCannotShareFile, false, false, "unable to share extents",
     "each cannot share extents with the copy it keeps"},
    {ReplaceResult::kCannotShare, false, false, "on a file system that cannot share extents",
     nullptr},
    {ReplaceResult::kCannotExchange, false, false, "on a file system that cannot exchange names",
     nullptr},
    {ReplaceResult::kOverlay, false, false, "on an overlay", nullptr},
    {ReplaceResult::kAccessHidden, false, false, "on a file system that hides access rules",
     nullptr},
    {ReplaceResult::kInUse, true, true, "opened for writing while held", nullptr},
    {ReplaceResult::kKeptInUse, true, true, "whose kept copy was opened for writing while held",
     nullptr},
    {ReplaceResult::kPartlyShared, false, true, "shared only in part", nullptr},
    {ReplaceResult::kFailed, false, true, "whose replacement failed", nullptr},
};
constexpr size_t kLeftReasonCount = sizeof(kLeftReasons) / sizeof(kLeftReasons[0]);

// The row of kLeftReasons for outcome; the last (a failure) for a result
// it does not name.
size_t LeftReasonOf(const ReplaceOutcome& outcome) {
  for (size_t k = 0; k < kLeftReasonCount; ++k) {
    const LeftReason& reason = kLeftReasons[k];
    if (reason.result == outcome.result && reason.holdLost == outcome.holdLost) return k;
  }
  return kLeftReasonCount - 1;
}

// The copies one reason left on one file system, for its one warning.
struct LeftHere {
  uint64_t count = 0;
  std::string firstPath;     // the first copy it left
  std::string firstWarning;  // that copy's own warning
  std::string detail;
  size_t order = 0;  // when the first was met
};

}  // namespace

bool ParseReclaimMode(const char* value, ReclaimMode* mode) {
  if (SameWord(value, "clone")) {
    *mode = ReclaimMode::kClone;
    return true;
  }
  if (SameWord(value, "link")) {
    *mode = ReclaimMode::kLink;
    return true;
  }
  return false;
}

namespace {

// How a record of the copies taken tells its file.
constexpr uint8_t kKeeperTag = 1;  // the file the copies after it are replaced by
constexpr uint8_t kCopyTag = 2;

}  // namespace

void Reclaim::DecidedGroupBegins(const DecidedGroup& group) {
  Taking = group.keeper != nullptr && !group.heldAtView;
  if (Taking) Pending.Append(*group.keeper, kKeeperTag);
}

void Reclaim::FileDecided(const DecidedFile& file) {
  if (!Taking || file.told != FateTold::kAtEnd || file.keeper) return;
  Pending.Append(*file.file, kCopyTag);
  ++CopyCount;
}

Status Reclaim::Run(DecisionSink* fates) {
  ReclaimCounts done;
  std::vector<uint64_t> leftBy(kLeftReasonCount, 0);
  // The copies a rule left, by reason, file system and detail: one warning
  // each once the copies are done.
  std::map<std::tuple<size_t, uint64_t, std::string>, LeftHere> leftHere;
  // The devices found unable to share extents (clone) or to exchange two
  // names (link): one warning each, and nothing more tried there.
  std::unordered_map<uint64_t, size_t> unable;  // the device, the row of its reason
  SpillFile::Reader reader(Pending, 0);
  RecordedFile record;
  uint8_t tag = 0;
  RecordedFile keeper;
  // The copy each group keeps is told once, after its group's last copy:
  // the file its name reaches may change on the way.
  bool afterCopy = false;
  const auto advance = [&]() {
    const bool more = reader.Next(&record, &tag);
    if (afterCopy && (!more || tag == kKeeperTag) && fates != nullptr)
      fates->FileFate(keeper, Fate::kKept, KeptBecause(keeper));
    afterCopy = false;
    return more;
  };
  uint64_t tried = 0;
  bool stopped = false;
  int signal = 0;  // the ending signal that stopped it
  bool more = advance();
  for (; more; more = advance()) {
    if (tag == kKeeperTag) {
      keeper = record;
      continue;
    }
    signal = EndingSignalHeld();
    if (signal != 0 || ConsolePollKey() == kKeyEsc) {
      stopped = true;
      break;
    }
    afterCopy = true;
    const RecordedFile& copy = record;
    const uint64_t at = tried++;
    // The copy as its name reaches it now.
    RecordedFile copyNow = copy;
    const auto tell = [&](Fate fate, const std::string& why) {
      if (fates != nullptr) fates->FileFate(copyNow, fate, why);
    };
    const auto unableHere = unable.find(keeper.identity.device);
    if (unableHere != unable.end()) {
      ++done.left;
      ++leftBy[unableHere->second];
      tell(Fate::kLeft, "the file system cannot replace copies here");
      continue;
    }
    const ReplaceOutcome outcome = Mode == ReclaimMode::kLink
                                       ? ThePlatform.LinkOver(keeper, copy, {})
                                       : ThePlatform.ShareExtents(keeper, copy, {});
    // A writer came to the kept file by the copy's name: that name keeps
    // the kept file, and the kept name has the copy's own file.
    if (outcome.keptIdentity.device != 0 || outcome.keptIdentity.inode != 0) {
      copyNow.identity = keeper.identity;
      keeper.identity = outcome.keptIdentity;
    }
    // The kept file's status-change time moves with every link made to it.
    if (outcome.keptTimes.Known()) keeper.times = outcome.keptTimes;
    switch (outcome.result) {
      case ReplaceResult::kReplaced:
        ++done.replaced;
        done.freed += outcome.freed;
        tell(Fate::kReplaced, "");
        continue;
      case ReplaceResult::kAlreadyOne:
        tell(Fate::kLeft, "already the same file");
        continue;
      case ReplaceResult::kAlreadyShared:
        ++done.alreadyShared;
        tell(Fate::kLeft, "already shares its extents");
        continue;
      default:
        break;
    }
    const size_t why = LeftReasonOf(outcome);
    const LeftReason& reason = kLeftReasons[why];
    ++done.left;
    ++leftBy[why];
    if (reason.failure) ++done.failed;
    switch (outcome.result) {
      case ReplaceResult::kCannotShare:
      case ReplaceResult::kOverlay:
      case ReplaceResult::kCannotExchange:
      case ReplaceResult::kAccessHidden:
        unable.emplace(keeper.identity.device, why);
        Warnings->Warn(UnableHere(outcome, keeper));
        tell(Fate::kLeft, "the file system cannot replace copies here");
        break;
      case ReplaceResult::kPartlyShared:
        done.freed += outcome.freed;
        Warnings->Warn(PartlyShared(outcome, copy, keeper));
        tell(Fate::kLeft, "partly shared");
        break;
      default: {
        const std::string text = Reason(outcome, keeper);
        const std::string warning = Shown(copy.path) + " is left as it was: " + text;
        tell(Fate::kLeft, text);
        if (reason.many == nullptr) {
          Warnings->Warn(warning);
          break;
        }
        LeftHere& here = leftHere[std::make_tuple(why, copy.identity.device, outcome.detail)];
        if (here.count++ == 0) {
          here.firstPath = copy.path;
          here.firstWarning = warning;
          here.detail = outcome.detail;
          here.order = static_cast<size_t>(at);
        }
        break;
      }
    }
  }
  // The copies a rule left: one warning a reason and file system, in the
  // order their first copies came.
  std::vector<std::pair<size_t, const LeftHere*>> told;
  for (const auto& entry : leftHere) told.emplace_back(std::get<0>(entry.first), &entry.second);
  std::sort(
      told.begin(), told.end(),
      [](const std::pair<size_t, const LeftHere*>& a, const std::pair<size_t, const LeftHere*>& b) {
        return a.second->order < b.second->order;
      });
  for (const auto& entry : told) {
    const LeftHere& here = *entry.second;
    if (here.count == 1) {
      Warnings->Warn(here.firstWarning);
      continue;
    }
    std::string text = std::to_string(here.count) + " copies on the file system of " +
                       Shown(here.firstPath) +
                       " are left as they were: " + kLeftReasons[entry.first].many;
    if (!here.detail.empty()) text += " (" + ShowableText(here.detail.c_str()) + ")";
    Warnings->Warn(text + "; the JSON report (/J=) names each");
  }
  done.notTried = CopyCount - tried;
  for (size_t k = 0; k < kLeftReasonCount; ++k)
    if (leftBy[k] != 0) done.leftBy.emplace_back(kLeftReasons[k].label, leftBy[k]);
  const std::string stopper = signal != 0 ? EndingSignalName(signal) : "user";
  // The copies not tried, from the one the stop came before.
  for (; stopped && more; more = advance()) {
    if (tag == kKeeperTag) {
      keeper = record;
      continue;
    }
    afterCopy = true;
    if (fates != nullptr) {
      fates->FileFate(record, Fate::kLeft,
                      signal != 0 ? "the reclaim was stopped by " + stopper
                                  : std::string("the reclaim was stopped by the user"));
    }
  }
  const Status unread = Pending.Failure();
  if (unread.Is(StatusKind::kNoMemory)) return unread;
  if (!unread.ok()) {
    Warnings->Warn("the reclaim could not read back the copies to replace: " +
                   Pending.Failure().message());
  }
  Out << "Reclaimed: " << static_cast<unsigned long long>(done.replaced) << " file(s), "
      << BytesForPeople(done.freed).c_str() << " freed\n";
  if (done.alreadyShared != 0) {
    Out << "Already shared: " << static_cast<unsigned long long>(done.alreadyShared)
        << " file(s), nothing to free.\n";
  }
  if (done.left != 0) {
    Out << "Left as they were: " << static_cast<unsigned long long>(done.left) << " file(s): ";
    for (size_t k = 0; k < done.leftBy.size(); ++k) {
      Out << (k == 0 ? "" : ", ") << static_cast<unsigned long long>(done.leftBy[k].second) << " "
          << done.leftBy[k].first.c_str();
    }
    Out << ".\n";
  }
  if (stopped) {
    Out << "Reclaim stopped by " << stopper.c_str() << ": "
        << static_cast<unsigned long long>(done.notTried) << " file(s) left as they were.\n";
  }
  const uint64_t failed = done.failed;
  Done = std::move(done);
  Pending.Discard();
  if (stopped) return Status::Error(StatusKind::kAborted);
  if (!unread.ok()) return Status::Error(StatusKind::kFailed, "the copies could not be read back");
  if (failed != 0) {
    return Status::Error(StatusKind::kFailed,
                         std::to_string(failed) + " file(s) could not be replaced");
  }
  return Status::Ok();
}
