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

constexpr size_t kFlushAt = 64 * 1024;

void Warn(Reporter* reporter, const std::string& path, const char* why) {
  reporter->Warn(ShowableText(path.c_str()) + why);
}

Status WritingFailed() { return Status::Error(StatusKind::kFailed, "writing to it failed"); }

// Why no list could be begun at name: kExists when anything has the name
// (an old list is never taken for this run's), else kFailed.
Status NotBegun(Platform& files, const char* name) {
  return Status::Error(files.PathTaken(name) ? StatusKind::kExists : StatusKind::kFailed, name);
}

}  // namespace

void KeepRules::Split(const std::vector<RecordedFile>& group,
                      std::vector<const RecordedFile*>* kept,
                      std::vector<const RecordedFile*>* listed) const {
  kept->clear();
  listed->clear();
  for (const RecordedFile& file : group) (file.protectedCopy ? kept : listed)->push_back(&file);
  if (kept->empty() && !listed->empty()) {
    kept->push_back(listed->front());
    listed->erase(listed->begin());
  }
}

DeleteList::~DeleteList() { Discard(); }

Status DeleteList::Begin(const char* name) {
  Discard();
  Name = name;
  Whole = name;
  // Whole names stay right while a start path is the current directory.
  if (!MakeAbsolute(Files, &Whole)) return NotBegun(Files, name);
  Result<BesideFile> made = Files.CreateBeside(Whole.c_str(), &TempName);
  if (!made.ok()) return NotBegun(Files, name);
  Handle = std::move(made->file);
  Dir = std::move(made->dir);
  CleanupSlot = RegisterCleanupFile(TempName.c_str());
  WriteFailure = Status::Ok();
  Pending.clear();
  NameCount = 0;
  ByteCount = 0;
  return Status::Ok();
}

bool DeleteList::StillAsCompared(const RecordedFile& file) const {
  CheckedFile checked(Files);
  return checked.Open(file) == ReadResult::kOk;
}

void DeleteList::TakeGroup(const std::vector<RecordedFile>& group) {
  if (!Handle || !WriteFailure.ok()) return;
  std::vector<const RecordedFile*> kept, listed;
  Rules.Split(group, &kept, &listed);
  if (listed.empty()) return;
  bool keptThere = false;
  for (const RecordedFile* file : kept) keptThere = keptThere || StillAsCompared(*file);
  if (!keptThere) {
    Warnings->Warn("nothing of the group of " + ShowableText(group.front().path.c_str()) +
                   " is listed: the copy it keeps changed since the comparison");
    return;
  }
  for (const RecordedFile* file : listed) {
    if (file->path.size() >= kLongestPath) {
      Warn(Warnings, file->path, " is not listed: its path is too long for Purgon32");
    } else if (!StillAsCompared(*file)) {
      Warn(Warnings, file->path, " is not listed: it changed since the comparison");
    } else {
      Pending += file->path;
      Pending += '\n';
      ++NameCount;
      ByteCount += file->size;
    }
  }
  if (Pending.size() >= kFlushAt) Flush();
}

void DeleteList::Flush() {
  if (WriteFailure.ok() && !Pending.empty() &&
      !Files.Write(Handle, Pending.data(), Pending.size()).ok())
    WriteFailure = WritingFailed();
  Pending.clear();
}

Status DeleteList::Commit() {
  if (!Handle) return Status::Error(StatusKind::kFailed, "no list was begun");
  Flush();
  if (!Handle.Close().ok()) WriteFailure = WritingFailed();
  Status committed = WriteFailure;
  if (committed.ok() && !Files.RenameBeside(Dir, TempName.c_str(), Whole.c_str()).ok()) {
    committed = Status::Error(StatusKind::kFailed,
                              "its name was taken meanwhile, or cannot be given to it");
  }
  if (!committed.ok()) {
    Warnings->Warn("the delete list " + ShowableText(Name.c_str()) +
                   " was not written: " + committed.message() + ".");
    (void)Files.DeleteBeside(Dir, TempName.c_str());
  }
  ReleaseDir();
  ForgetCleanupFile(CleanupSlot);
  CleanupSlot = -1;
  TempName.clear();
  return committed;
}

void DeleteList::Discard() {
  if (Handle) {
    (void)Handle.Close();
    (void)Files.DeleteBeside(Dir, TempName.c_str());
  }
  ReleaseDir();
  ForgetCleanupFile(CleanupSlot);
  CleanupSlot = -1;
  TempName.clear();
  Pending.clear();
}

void DeleteList::ReleaseDir() { (void)Dir.Close(); }
