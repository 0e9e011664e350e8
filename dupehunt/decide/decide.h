// The decide step: between the search and the outputs, each group of
// identical files is decided whole (the copy kept, each file's fate and
// why) before any output sees it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dupehunt/decide/decisions.h"
#include "dupehunt/decide/keep_rules.h"
#include "dupehunt/decide/spill_file.h"

class Reporter;
struct FileSystemViews;

// What the run does with the copies of a group besides reporting them.
enum class GroupAction { kNone, kList, kReclaim };

// The files of the group being decided: the first ones in memory, the rest
// spilled to a temporary file, so that a group of any size costs a fixed
// amount of memory.
class HeldGroup : public GroupFiles {
 public:
  HeldGroup(Platform& platform, const std::string& programDir) : Spill(platform, programDir) {}
  void Begin(const RecordedFile& first);
  void Add(const RecordedFile& file);
  // Lets go of the files (and of a spill's temporary file).
  void Clear();
  size_t Count() const { return Files; }
  const RecordedFile& First() const { return InMemory.front(); }
  bool Visit(const std::function<bool(size_t, const RecordedFile&)>& visit) const override;
  // The spill's failure, once Visit returned false.
  const Status& Failure() const { return Spill.Failure(); }

 private:
  std::vector<RecordedFile> InMemory;
  mutable SpillFile Spill;
  uint64_t SpilledFrom = 0;
  size_t Files = 0;
};

// Takes the search's groups as they come and, once a group has every file,
// decides it and tells decided each of its files in log order with its fate
// (DecidedGroupBegins, FileDecided, DecidedGroupEnds):
// - the copies the keep rules keep (KeepRules::Choose), for every action;
// - with an action, a group that crosses a view's boundary (FileTable::View:
//   a file seen through a view beside a file not seen through it, or
//   through another; an overlay not resolved, FUSE, NFS, SMB/CIFS, 9p) is
//   left whole with a warning, and the first such group of a view other
//   than an overlay (which the walk warns of) warns of its file system
//   first, once;
// - a delete list lists no copy that is no longer the file compared (same
//   file, size and times, no symbolic link on its path: CheckedFile), nor
//   one whose path is too long for Purgon32, each with a warning, nor any
//   of a group whose kept copies all changed; the copies left to list and
//   the copy kept are looked at once more at the end (DeleteList::Commit);
// - the reclaim replaces every copy the rules do not keep by the preferred
//   kept copy, at the end (Reclaim::Run).
// Warnings go through reporter; nothing is told back to the search.
class GroupDecider : public DecisionSink {
 public:
  // views: the views as the walks fill them in (nullptr: none).
  // programDir: where a large group is spilled (OpenTempFile).
  GroupDecider(Platform& platform, const KeepRules& rules, GroupAction action,
               const FileSystemViews* views, Reporter* reporter, DecisionSink* decided,
               const std::string& programDir)
      : ThePlatform(platform),
        Rules(rules),
        Action(action),
        Views(views),
        Warnings(reporter),
        Decided(decided),
        Group(platform, programDir) {}
  GroupDecider(const GroupDecider&) = delete;
  GroupDecider& operator=(const GroupDecider&) = delete;

  void GroupBegins(const RecordedFile& first) override;
  void GroupFile(const RecordedFile& file) override;
  void GroupEnds() override;

 private:
  // The warnings of a group that crosses a view, and the reason its files
  // are left.
  std::string HoldAtView();
  bool StillAsCompared(const RecordedFile& file) const;
  // Tells decided each file as decide makes it, in log order.
  void Tell(const DecidedGroup& head, const std::function<void(size_t, DecidedFile*)>& decide);

  Platform& ThePlatform;
  const KeepRules& Rules;
  const GroupAction Action;
  const FileSystemViews* const Views;
  Reporter* const Warnings;
  DecisionSink* const Decided;
  HeldGroup Group;
  bool AnyProtected = false;
  bool CrossesView = false;
  std::vector<bool> Warned;    // by view - 1: its file system was warned of
  std::vector<uint8_t> Marks;  // by place in the group: what its looks found
  bool SpillWarned = false;
};
