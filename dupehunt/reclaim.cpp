// The reclaim (/R=clone, /R=link).
#include "dupehunt/reclaim.h"

#include <string>
#include <unordered_set>

#include "library/common.h"
#include "library/output.h"
#include "library/reporter.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

RecordedName NameOf(const RecordedFile& file) {
  RecordedName name;
  name.path = file.path.c_str();
  name.identity = file.identity;
  name.size = file.size;
  name.times = file.times;
  return name;
}

std::string Shown(const std::string& path) { return ShowableText(path.c_str()); }

// Why a copy was left as it was, after "Warning: <path> is left as it was: ".
std::string Reason(const ReplaceOutcome& outcome, const RecordedFile& keeper) {
  switch (outcome.result) {
    case ReplaceResult::kChanged:
      return "it changed since the comparison";
    case ReplaceResult::kKeptChanged:
      return "the copy it keeps, " + Shown(keeper.path) + ", changed since the comparison";
    case ReplaceResult::kOtherFileSystem:
      return "it lies on another file system than the copy it keeps, " + Shown(keeper.path);
    case ReplaceResult::kOtherOwnership:
      return "its owner, group or mode differ from those of the copy it keeps, " +
             Shown(keeper.path);
    case ReplaceResult::kFailed:
      return "it could not be replaced (" + outcome.detail + ")";
    case ReplaceResult::kReplaced:
    case ReplaceResult::kAlreadyOne:
    case ReplaceResult::kCannotShare:
    case ReplaceResult::kOverlay:
      break;
  }
  return "";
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
  return false;
}

void Reclaim::TakeGroup(const std::vector<RecordedFile>& group) {
  std::vector<const RecordedFile*> kept, listed;
  Rules.Split(group, &kept, &listed);
  if (kept.empty() || listed.empty()) return;
  const uint32_t keeper = static_cast<uint32_t>(Keepers.size());
  Keepers.push_back(*kept.front());
  for (const RecordedFile* file : listed) Copies.push_back(Copy{keeper, *file});
}

Status Reclaim::Run() {
  uint64_t replaced = 0;
  uint64_t freed = 0;
  uint64_t left = 0;
  // The devices found unable to share extents, and the overlays: one
  // warning each.
  std::unordered_set<uint64_t> cannotShare;
  std::unordered_set<uint64_t> overlays;
  size_t at = 0;
  bool stopped = false;
  for (; at < Copies.size(); ++at) {
    if (ConsolePollKey() == kKeyEsc) {
      stopped = true;
      break;
    }
    const Copy& copy = Copies[at];
    RecordedFile& keeper = Keepers[copy.keeper];
    if ((Mode == ReclaimMode::kClone ? cannotShare : overlays).count(keeper.identity.device) != 0) {
      ++left;
      continue;
    }
    const ReplaceOutcome outcome = Mode == ReclaimMode::kLink
                                       ? Files.LinkOver(NameOf(keeper), NameOf(copy.file), {})
                                       : Files.ShareExtents(NameOf(keeper), NameOf(copy.file), {});
    // The kept file's status-change time moves with every link made to it.
    if (outcome.keptTimes.Known()) Keepers[copy.keeper].times = outcome.keptTimes;
    switch (outcome.result) {
      case ReplaceResult::kReplaced:
        ++replaced;
        freed += outcome.freed;
        break;
      case ReplaceResult::kAlreadyOne:
        break;
      case ReplaceResult::kCannotShare:
        ++left;
        cannotShare.insert(keeper.identity.device);
        Warnings->Warn("the file system of " + Shown(keeper.path) +
                       " cannot share extents: no copy on it was changed");
        break;
      case ReplaceResult::kOverlay:
        ++left;
        overlays.insert(keeper.identity.device);
        Warnings->Warn(
            Shown(keeper.path) +
            " lies on an overlay, where a link frees nothing: no copy on it was changed");
        break;
      default:
        ++left;
        Warnings->Warn(Shown(copy.file.path) + " is left as it was: " + Reason(outcome, keeper));
        break;
    }
  }
  const uint64_t notTried = Copies.size() - at;
  Out << "Reclaimed: " << static_cast<unsigned long long>(replaced) << " file(s), "
      << BytesForPeople(freed).c_str() << " freed\n";
  if (stopped) {
    Out << "Reclaim stopped by user: " << static_cast<unsigned long long>(notTried)
        << " file(s) left as they were.\n";
  }
  if (stopped) return Status::Error(StatusKind::kAborted);
  if (left != 0) {
    return Status::Error(StatusKind::kFailed, std::to_string(left) + " file(s) left as they were");
  }
  return Status::Ok();
}
