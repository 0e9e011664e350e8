// The delete list (/D=): the extra copies of every group of a run, one whole
// path a line, for Purgon32. It is written under a temporary name beside its
// own and takes its name only when the run is complete, so that nothing is
// ever found at that name after an aborted, failed or interrupted run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dupehunt/decide/decisions.h"
#include "dupehunt/outputs/new_file.h"
#include "dupehunt/search/file_reader.h"
#include "platform/status.h"

class Reporter;

// The order in which the copies of a group are weighed for the one kept
// (/O=): kStart the copy below the earliest start path given, then the
// oldest (modification time), then the shortest path, then the path in byte
// order; kFirst the first in the log; the others by their own measure first
// (modification time, path length), then as kStart does.
enum class KeepOrder { kStart, kFirst, kOldest, kNewest, kShortest, kLongest };

// Why a copy chosen to stay was kept, for its fate: below /K=, or by the
// keep order.
const char* KeptBecause(const RecordedFile& file);

// True when an option's value is word (lower case), in any case.
bool SameWord(const char* value, const char* word);

// The order an /O= value names (start, first, oldest, newest, shortest,
// longest, in any case); false for anything else.
bool ParseKeepOrder(const char* value, KeepOrder* order);

// Which copy of a group stays: files that the walk found below a protected
// directory (/K=, by its identity, whatever name reached it) always do; a
// group without one keeps one copy, chosen by the order and not by the
// order the file system lists names in. Run by the administrator, a copy
// that no other user can unlink or rename away (every directory on its
// path root's and writable by nobody else, or sticky with its entry
// root's) is kept before one another user can (who could delete it later,
// leaving no copy), in every order.
class KeepRules {
 public:
  KeepRules() = default;
  KeepRules(const KeepRules&) = delete;
  KeepRules& operator=(const KeepRules&) = delete;

  void SetOrder(KeepOrder order) { Order = order; }
  // The start paths' whole physical paths in command-line order: a copy
  // below an earlier one is kept first.
  void SetStartPaths(std::vector<std::string> paths) { StartPaths = std::move(paths); }
  // Copies that no user but the administrator can remove are kept first,
  // as platform tells (Platform::OnlyAdministratorCanRemove).
  void PreferAdministrator(Platform* platform) { Owners = platform; }

  // Splits group (log order) into the copies kept and the copies to list:
  // kept holds the protected copies, or else the one copy the order keeps;
  // either way the copy the order prefers first. listed keeps log order.
  // *decidedBy, unless nullptr, tells what set the kept copy apart: "below
  // /K=", or the measure of the order that told it from the copy closest to
  // it ("one no other user can remove", "the earliest start path", "the oldest", "the newest",
  // "the shortest path", "the longest path", "byte order", "the first in
  // the log").
  void Split(const std::vector<RecordedFile>& group, std::vector<const RecordedFile*>* kept,
             std::vector<const RecordedFile*>* listed, const char** decidedBy = nullptr) const;
  // The line that tells which rule kept the copies.
  std::string Describe() const;

 private:
  // The place of the first start path that path lies below.
  size_t StartOf(const std::string& path) const;
  bool OnlyAdministratorCanRemove(const RecordedFile& file) const;
  // True when a is to be kept before b (neither protected, or both);
  // *measure, unless nullptr, is the place of the measure that told them
  // apart in the order's turn (3: byte order) and *name its name.
  bool Before(const RecordedFile& a, const RecordedFile& b, int* measure = nullptr,
              const char** name = nullptr) const;

  KeepOrder Order = KeepOrder::kStart;
  std::vector<std::string> StartPaths;
  Platform* Owners = nullptr;
};

// The reasons a copy to list can be left out of a delete list.
constexpr size_t kLeftOutReasonCount = 5;

class DeleteList : public WholeGroups {
 public:
  // Its warnings go through reporter.
  // The list is written, and the files it names checked, through platform.
  DeleteList(Platform& platform, const KeepRules& rules, Reporter* reporter)
      : Files(platform), Rules(rules), Warnings(reporter), ListFile(platform) {}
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
  // Takes the copies of group that the rules do not keep, each only when it
  // is still the file compared (same file, same size, the times the walk
  // saw, no symbolic link on its path); so a copy changed since, even one
  // rewritten in place or only touched, is left out with a warning, and so is
  // the whole group when no copy it keeps is still there. What is taken is
  // written by Commit.
  void TakeGroup(const std::vector<RecordedFile>& group) override;
  // Looks at every group taken once more (Platform::CheckSettled of the
  // copy kept, CheckSettledBeside of each copy beside it), writes the list
  // and gives it its name, in the directory held since Begin. A group lists
  // nothing when the copy it keeps changed since, or is open for writing
  // and no copy of it that is settled can be kept instead; a copy changed,
  // open for writing, or (where times are coarse) no longer alike in bytes
  // with the copy kept is left out; each with a warning.
  // kFailed (with a warning; the message says why) when a write failed or
  // something else has taken the name meanwhile: then there is no list.
  Status Commit();
  // Deletes the temporary file: the run did not complete.
  void Discard();
  // Where each decision about a file goes as the list is made (FileFate);
  // nullptr: nowhere.
  void TellFates(DecisionSink* fates) { Fates = fates; }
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
  // A group as TakeGroup took it: the copies kept and those to list.
  struct TakenGroup {
    std::vector<RecordedFile> kept;
    std::vector<RecordedFile> listed;
  };

  bool StillAsCompared(const RecordedFile& file) const;
  void ListSettled(const TakenGroup& group);
  void List(const RecordedFile& file);
  // Leaves file, a copy the rules would list, out of the list, for why.
  // Leaves file out of the list for why (one of the reasons counted); its
  // fate tells told instead where that is not empty.
  void LeaveOut(const RecordedFile& file, const char* why, const std::string& told = "");
  void Tell(const RecordedFile& file, Fate fate, const std::string& why) const;

  Platform& Files;
  const KeepRules& Rules;
  Reporter* const Warnings;
  NewFile ListFile;  // the list's file, from Begin to Commit
  DecisionSink* Fates = nullptr;
  std::vector<TakenGroup> Taken;  // until Commit
  uint64_t NameCount = 0;
  uint64_t ByteCount = 0;
  uint64_t KeptCount = 0;
  uint64_t KeptBytes = 0;
  uint64_t LeftOut[kLeftOutReasonCount] = {};  // by reason, as LeftOutLine tells them
};
