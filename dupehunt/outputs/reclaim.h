// The reclaim (/R=): once the run is complete, every copy that a delete list
// would name is replaced by its group's kept file, so that the space comes
// back and every path stays: by shared extents (clone) or by a hard link.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dupehunt/decide/decisions.h"
#include "dupehunt/decide/keep_rules.h"
#include "dupehunt/decide/spill_file.h"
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

class Reclaim : public DecisionSink {
 public:
  // Its warnings go through reporter. The copies are replaced through
  // platform; they wait for Run in a temporary file where the run's is made
  // (programDir: see OpenTempFile), not in memory.
  Reclaim(Platform& platform, ReclaimMode mode, Reporter* reporter, const std::string& programDir)
      : ThePlatform(platform), Mode(mode), Warnings(reporter), Pending(platform, programDir) {}
  Reclaim(const Reclaim&) = delete;
  Reclaim& operator=(const Reclaim&) = delete;

  // Keeps each decided group's copies to replace and the file they will
  // reach (its keeper): nothing is touched before the run is complete.
  void DecidedGroupBegins(const DecidedGroup& group) override;
  void FileDecided(const DecidedFile& file) override;

  // Replaces every copy taken, one after the other, each whole or not at
  // all; ESC, or an ending signal held (EndingSignalHeld), stops between
  // two copies. Warns of each copy whose replacement failed as it happens;
  // of the copies a rule left (another owner, bytes stored inline, busy...)
  // once the copies are done, one warning for each reason and file system
  // (the copy's own when it is the only one). Then the lines: how many
  // copies were replaced and the bytes that freed, the copies left by
  // reason, and one more when it was stopped. Each copy and keeper is told
  // to fates (FileFate) unless nullptr, each keeper after its group's last
  // copy. Ok when no replacement failed, even with copies left by a rule;
  // kAborted when it was stopped, kFailed when a replacement failed or the
  // copies could not be read back (with a warning), kNoMemory when memory
  // was short for them (nothing done then).
  Status Run(DecisionSink* fates = nullptr);
  // What Run did.
  const ReclaimCounts& Counts() const { return Done; }

 private:
  Platform& ThePlatform;
  const ReclaimMode Mode;
  Reporter* const Warnings;
  // Each group's keeper followed by its copies to replace, until Run.
  SpillFile Pending;
  bool Taking = false;  // the group being decided has copies to replace
  uint64_t CopyCount = 0;
  ReclaimCounts Done;
};
