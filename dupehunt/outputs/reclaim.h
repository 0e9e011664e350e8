// The reclaim (/R=): once the run is complete, every copy that a delete list
// would name is replaced by its group's kept file, so that the space comes
// back and every path stays: by shared extents (clone) or by a hard link.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dupehunt/decide/decisions.h"
#include "dupehunt/outputs/delete_list.h"
#include "platform/status.h"

class Reporter;

enum class ReclaimMode { kClone, kLink };

// The mode an /R= value names ("clone" or "link", in either case); false
// for anything else.
bool ParseReclaimMode(const char* value, ReclaimMode* mode);

// What a reclaim did, as the lines after it tell.
struct ReclaimCounts {
  uint64_t replaced = 0;       // copies replaced
  uint64_t freed = 0;          // bytes freed, as measured
  uint64_t alreadyShared = 0;  // copies that shared their extents already
  uint64_t left = 0;           // copies left as they were, by a rule or a failure
  uint64_t failed = 0;         // of them, copies whose replacement failed
  uint64_t notTried = 0;       // copies not tried: ESC or a signal stopped the reclaim
  // The copies left, by reason (its short name), in the order of the
  // reasons' table; only reasons that left any.
  std::vector<std::pair<std::string, uint64_t>> leftBy;
};

class Reclaim : public WholeGroups {
 public:
  // Its warnings go through reporter.
  // The copies are replaced through platform.
  Reclaim(Platform& platform, const KeepRules& rules, ReclaimMode mode, Reporter* reporter)
      : Files(platform), Rules(rules), Mode(mode), Warnings(reporter) {}

  // Keeps the group's copies to replace and the file they will reach (the
  // first copy kept): nothing is touched before the run is complete.
  void TakeGroup(const std::vector<RecordedFile>& group) override;

  // Where each decision about a file goes as the copies are replaced;
  // nullptr: nowhere.
  void TellFates(DecisionSink* fates) { Fates = fates; }

  // Replaces every copy taken, one after the other, each whole or not at
  // all; ESC, or an ending signal held (EndingSignalHeld), stops between
  // two copies. Warns of each copy whose replacement failed as it happens;
  // of the copies a rule left (another owner, bytes stored inline, busy...)
  // once the copies are done, one warning for each reason and file system
  // (the copy's own when it is the only one). Then the lines: how many
  // copies were replaced and the bytes that freed, the copies left by
  // reason, and one more when it was stopped. Ok when no replacement failed,
  // even with copies left by a rule; kAborted when it was stopped, kFailed
  // when a replacement failed.
  Status Run();
  // What Run did.
  const ReclaimCounts& Counts() const { return Done; }

 private:
  struct Copy {
    uint32_t keeper;  // index into Keepers
    RecordedFile file;
  };
  Platform& Files;
  const KeepRules& Rules;
  const ReclaimMode Mode;
  Reporter* const Warnings;
  std::vector<RecordedFile> Keepers;
  std::vector<Copy> Copies;
  DecisionSink* Fates = nullptr;
  ReclaimCounts Done;
};
