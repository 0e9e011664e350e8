// The delete list (/D=): the extra copies of every group of a run, one whole
// path a line, for Purgon32. It is written under a temporary name beside its
// own and takes its name only when the run is complete, so that nothing is
// ever found at that name after an aborted, failed or interrupted run.
#pragma once

#include <cstdint>
#include <string>

#include "dupehunt/decide/decisions.h"
#include "dupehunt/decide/keep_rules.h"
#include "dupehunt/decide/spill_file.h"
#include "dupehunt/outputs/new_file.h"
#include "dupehunt/search/file_reader.h"
#include "platform/status.h"

class Reporter;

// Why a copy to list was left out of the list when its group was decided
// (GroupDecider), as its fate tells it; the list counts them with the
// copies its last look leaves out.
extern const char kLeftChanged[];
extern const char kLeftKeptChanged[];
extern const char kLeftTooLong[];

// The reasons a copy to list can be left out of a delete list.
constexpr size_t kLeftOutReasonCount = 5;

class DeleteList : public DecisionSink {
 public:
  // Its warnings go through reporter. The list is written, and the files
  // it names looked at, through platform; what the last look needs waits
  // in a temporary file where the run's is made (programDir: see
  // OpenTempFile), not in memory.
  DeleteList(Platform& platform, Reporter* reporter, const std::string& programDir)
      : ThePlatform(platform),
        Warnings(reporter),
        ListFile(platform),
        Pending(platform, programDir) {}
  DeleteList(const DeleteList&) = delete;
  DeleteList& operator=(const DeleteList&) = delete;

  // Creates the list's file under a temporary name beside name (see
  // Platform::CreateBeside), holding its directory for Commit. kExists when
  // anything is at name already; kFailed (the message says why, for the
  // user) when someone else could swap the
  // list there (a directory on its way, or a link, not the caller's or
  // root's or writable by others), or when the file cannot be made;
  // kNoMemory when memory is short; nothing is left behind then. The temporary file is deleted also
  // by an ending signal; a run that fails unwinds to the entry point, and the list's destructor
  // deletes it.
  Status Begin(const char* name);
  // Takes each decided group: its keeper, the other kept copies and the
  // copies to list whose fates the end tells wait for Commit; the copies
  // left when it was decided are counted.
  void DecidedGroupBegins(const DecidedGroup& group) override;
  void FileDecided(const DecidedFile& file) override;
  void DecidedGroupEnds() override;
  // Looks at every group taken once more (Platform::CheckSettled of the
  // copy kept, CheckSettledBeside of each copy beside it), writes the list
  // and gives it its name, in the directory held since Begin. A group lists
  // nothing when the copy it keeps changed since, or is open for writing
  // and no copy of it that is settled can be kept instead; a copy changed,
  // open for writing, or (where times are coarse) no longer alike in bytes
  // with the copy kept is left out; each with a warning. Each file looked
  // at is told to fates (FileFate) unless nullptr.
  // kFailed (with a warning; the message says why) when a write failed,
  // the groups taken could not be read back, or something else has taken
  // the name meanwhile; kNoMemory when memory was short for them: then
  // there is no list.
  Status Commit(DecisionSink* fates = nullptr);
  // Deletes the temporary file: the run did not complete.
  void Discard();
  // The names listed so far, the bytes of their files, and the list's
  // whole path.
  uint64_t Names() const { return NameCount; }
  uint64_t Bytes() const { return ByteCount; }
  // The copies below a protected directory (/K=) beyond the one a group
  // keeps, and their bytes: counted as waste, never listed.
  uint64_t KeptBelowProtected() const { return KeptCount; }
  uint64_t KeptBelowProtectedBytes() const { return KeptBytes; }
  const std::string& WholeName() const { return ListFile.WholeName(); }
  // The line that counts the copies left out of the list, by reason
  // ("Left out: 2 file(s): 1 changed since the comparison, 1 open for
  // writing."); "" when none was.
  std::string LeftOutLine() const;

 private:
  // The last look at the group whose records begin at from in Pending;
  // returns where the next group begins.
  uint64_t ListSettled(uint64_t from);
  void List(const RecordedFile& file);
  // Leaves file out of the list for why (one of the reasons counted); its
  // fate tells told instead where that is not empty.
  void LeaveOut(const RecordedFile& file, const char* why, const std::string& told = "");
  void Count(const std::string& why);
  void Tell(const RecordedFile& file, Fate fate, const std::string& why) const;

  Platform& ThePlatform;
  Reporter* const Warnings;
  NewFile ListFile;  // the list's file, from Begin to Commit
  // Each group taken, until Commit: its keeper, its other kept copies and
  // its copies to list, in log order but the keeper first.
  SpillFile Pending;
  DecisionSink* Fates = nullptr;  // during Commit
  bool Taking = false;            // the group being decided is taken
  uint64_t GroupKept = 0;         // kept copies of the group being decided
  uint64_t GroupSize = 0;
  uint64_t NameCount = 0;
  uint64_t ByteCount = 0;
  uint64_t KeptCount = 0;
  uint64_t KeptBytes = 0;
  uint64_t LeftOut[kLeftOutReasonCount] = {};  // by reason, as LeftOutLine tells them
};
