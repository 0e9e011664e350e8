// The reclaim (/R=clone, /R=link).
#include "dupehunt/reclaim.h"

#include <string>
#include <unordered_set>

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
  // Built once and reused by the several reasons that name the kept copy.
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
    case ReplaceResult::kInUse:
      return "it is or was opened for writing";
    case ReplaceResult::kKeptInUse:
      return keeps + ", is or was opened for writing";
    case ReplaceResult::kCannotShareFile:
      return "it cannot share extents with " + keeps + ": " + outcome.detail;
    // The reason has three shapes. With no leftover name there is only the detail. If the leftover
    // holds the copy's bytes, the reason says where they are. Otherwise a temporary second name of
    // the kept file is left behind.
    case ReplaceResult::kFailed: {
      std::string why = "it could not be replaced (" + outcome.detail + ")";
      if (outcome.leftBehind.empty()) return why;
      if (outcome.leftHoldsCopy)
        return why + "; its own bytes are now under " + Shown(outcome.leftBehind);
      return why + "; " + Shown(outcome.leftBehind) + ", a temporary second name of " +
             Shown(keeper.path) + ", is left behind";
    }
    // These results get no reason here: Run handles each of them in a case of its own, or through
    // UnableHere and PartlyShared, before its default branch.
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
  // kCannotShare, and any result not tested above, ends here.
  return "the file system of " + Shown(keeper.path) +
         " cannot share extents: no copy on it was changed";
}

// The warning for a copy that shares part of its extents with its kept file.
std::string PartlyShared(const ReplaceOutcome& outcome, const RecordedFile& copy,
                         const RecordedFile& keeper) {
  std::string why;
  // partResult says why sharing stopped partway. For example, with shared 4096 and size 10000, the
  // text reads "shares only its first 4096 of 10000 bytes" and then gives the cause.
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
  // An unknown word leaves *mode as it was.
  return false;
}

void Reclaim::TakeGroup(const std::vector<RecordedFile>& group) {
  std::vector<const RecordedFile*> kept, listed;
  // Split puts the copy that the listed ones are replaced by at kept.front().
  Rules.Split(group, &kept, &listed);
  // The copies kept besides the one the others are replaced by (all of
  // them when nothing is replaced) stay as they are whatever the reclaim does.
  for (size_t k = listed.empty() ? 0 : 1; Fates != nullptr && k < kept.size(); ++k)
    Fates->FileFate(*kept[k], Fate::kKept, KeptBecause(*kept[k]));
  if (kept.empty() || listed.empty()) return;
  // The index is taken before the push. With two groups stored already it is 2, and all of this
  // group's copies follow one another in Copies under that index. tellKeeper relies on this.
  const uint32_t keeper = static_cast<uint32_t>(Keepers.size());
  Keepers.push_back(*kept.front());
  for (const RecordedFile* file : listed) Copies.push_back(Copy{keeper, *file});
}

Status Reclaim::Run() {
  uint64_t replaced = 0;
  uint64_t freed = 0;
  uint64_t left = 0;
  uint64_t alreadyShared = 0;
  // The devices found unable to share extents (clone) or to exchange two
  // names (link): one warning each, and nothing more tried there.
  std::unordered_set<uint64_t> unable;
  // The copy each group keeps is told once, after its group's last copy:
  // the file its name reaches may change on the way.
  const auto tellKeeper = [this](size_t k) {
    // Returns unless k is the last copy of its keeper's run. With keepers [0, 0, 1], keeper 0 is
    // told at k=1 and keeper 1 at k=2.
    if (Fates == nullptr || (k + 1 < Copies.size() && Copies[k].keeper == Copies[k + 1].keeper))
      return;
    const RecordedFile& keeper = Keepers[Copies[k].keeper];
    Fates->FileFate(keeper, Fate::kKept, KeptBecause(keeper));
  };
  size_t at = 0;
  bool stopped = false;
  int signal = 0;  // the ending signal that stopped it
  for (; at < Copies.size(); ++at) {
    // Checked before each copy, so a stop always falls between two copies. at is then the first
    // copy not tried.
    signal = EndingSignalHeld();
    if (signal != 0 || ConsolePollKey() == kKeyEsc) {
      stopped = true;
      break;
    }
    const Copy& copy = Copies[at];
    RecordedFile& keeper = Keepers[copy.keeper];
    // The copy as its name reaches it now.
    RecordedFile copyNow = copy.file;
    const auto tell = [&](Fate fate, const std::string& why) {
      if (Fates != nullptr) Fates->FileFate(copyNow, fate, why);
      tellKeeper(at);
    };
    // A device already found unable gets no further attempt: the copy is only counted as left.
    if (unable.count(keeper.identity.device) != 0) {
      ++left;
      tell(Fate::kLeft, "the file system cannot replace copies here");
      continue;
    }
    const ReplaceOutcome outcome = Mode == ReclaimMode::kLink
                                       ? Files.LinkOver(keeper, copy.file, {})
                                       : Files.ShareExtents(keeper, copy.file, {});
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
        ++replaced;
        freed += outcome.freed;
        tell(Fate::kReplaced, "");
        break;
      case ReplaceResult::kAlreadyOne:
        // kAlreadyOne counts as neither replaced nor left, so it does not fail the run.
        tell(Fate::kLeft, "already the same file");
        break;
      case ReplaceResult::kAlreadyShared:
        ++alreadyShared;
        tell(Fate::kLeft, "already shares its extents");
        break;
      case ReplaceResult::kCannotShare:
      case ReplaceResult::kOverlay:
      case ReplaceResult::kCannotExchange:
      case ReplaceResult::kAccessHidden:
        ++left;
        // The device is recorded once, with one warning; later copies there are passed at the
        // check above.
        unable.insert(keeper.identity.device);
        Warnings->Warn(UnableHere(outcome, keeper));
        tell(Fate::kLeft, "the file system cannot replace copies here");
        break;
      case ReplaceResult::kPartlyShared:
        ++left;
        // Bytes were freed, yet the copy counts as left, so the run ends with kFailed.
        freed += outcome.freed;
        Warnings->Warn(PartlyShared(outcome, copy.file, keeper));
        tell(Fate::kLeft, "partly shared");
        break;
      default:
        ++left;
        Warnings->Warn(Shown(copy.file.path) + " is left as it was: " + Reason(outcome, keeper));
        // Reason is called a second time; it gives the same text as the warning.
        tell(Fate::kLeft, Reason(outcome, keeper));
        break;
    }
  }
  // Zero when the loop ran to the end. A stop at index 3 of 10 copies leaves 7 not tried.
  const uint64_t notTried = Copies.size() - at;
  Done.replaced = replaced;
  Done.freed = freed;
  Done.alreadyShared = alreadyShared;
  Done.left = left;
  Done.notTried = notTried;
  // Without a signal the stop came from ESC.
  const std::string stopper = signal != 0 ? EndingSignalName(signal) : "user";
  // The copies not tried are told as left, and tellKeeper still tells each of their keepers once,
  // at its group's last copy.
  for (size_t k = at; Fates != nullptr && k < Copies.size(); ++k) {
    Fates->FileFate(Copies[k].file, Fate::kLeft,
                    signal != 0 ? "the reclaim was stopped by " + stopper
                                : std::string("the reclaim was stopped by the user"));
    tellKeeper(k);
  }
  // The counts are shown even when nothing was replaced or the reclaim was stopped.
  Out << "Reclaimed: " << static_cast<unsigned long long>(replaced) << " file(s), "
      << BytesForPeople(freed).c_str() << " freed\n";
  if (alreadyShared != 0) {
    Out << "Already shared: " << static_cast<unsigned long long>(alreadyShared)
        << " file(s), nothing to free.\n";
  }
  if (stopped) {
    Out << "Reclaim stopped by " << stopper.c_str() << ": "
        << static_cast<unsigned long long>(notTried) << " file(s) left as they were.\n";
  }
  // A stop takes precedence: it returns kAborted even when copies were also left before it.
  if (stopped) return Status::Error(StatusKind::kAborted);
  if (left != 0) {
    // Copies left for any reason, partly shared ones included, make the reclaim fail with their
    // count.
    return Status::Error(StatusKind::kFailed, std::to_string(left) + " file(s) left as they were");
  }
  return Status::Ok();
}
