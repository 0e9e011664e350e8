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
// (an old list is never taken for this run's), else kFailed with the
// reason of failure (the message of the platform's create).
Status NotBegun(Platform& files, const char* name, const Status& failure) {
  if (files.PathTaken(name)) return Status::Error(StatusKind::kExists, name);
  return Status::Error(StatusKind::kFailed, failure.message());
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
  if (!MakeAbsolute(Files, &Whole)) {
    return NotBegun(Files, name,
                    Status::Error(StatusKind::kFailed, "the current directory cannot be read"));
  }
  Result<BesideFile> made = Files.CreateBeside(Whole.c_str(), &TempName);
  if (!made.ok()) return NotBegun(Files, name, made.status());
  Handle = std::move(made->file);
  Dir = std::move(made->dir);
  CleanupSlot = RegisterCleanupFile(TempName.c_str());
  WriteFailure = Status::Ok();
  Pending.clear();
  NameCount = 0;
  ByteCount = 0;
  Taken.clear();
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
  TakenGroup taken;
  for (const RecordedFile* file : kept) {
    if (StillAsCompared(*file)) taken.kept.push_back(*file);
  }
  if (taken.kept.empty()) {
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
      taken.listed.push_back(*file);
    }
  }
  if (!taken.listed.empty()) Taken.push_back(std::move(taken));
}

Status DeleteList::Settled(const RecordedFile& file) const {
  RecordedName name;
  name.path = file.path.c_str();
  name.identity = file.identity;
  name.size = file.size;
  name.times = file.times;
  return Files.CheckSettled(name);
}

void DeleteList::List(const RecordedFile& file) {
  Pending += file.path;
  Pending += '\n';
  ++NameCount;
  ByteCount += file.size;
  if (Pending.size() >= kFlushAt) Flush();
}

void DeleteList::ListSettled(const TakenGroup& group) {
  // A copy that stays must still hold the bytes compared: a kept copy
  // changed since means the group lists nothing; one open for writing may
  // be changing, and a listed copy that is settled is kept in its place.
  const RecordedFile* keeper = nullptr;
  const RecordedFile* busy = nullptr;
  bool keptChanged = false;
  for (const RecordedFile& file : group.kept) {
    const Status settled = Settled(file);
    if (settled.ok()) {
      keeper = &file;
      break;
    }
    if (settled.Is(StatusKind::kInUse)) {
      if (busy == nullptr) busy = &file;
    } else {
      keptChanged = true;
    }
  }
  const std::string& first = group.kept.front().path;
  if (keeper == nullptr && keptChanged) {
    Warnings->Warn("nothing of the group of " + ShowableText(first.c_str()) +
                   " is listed: the copy it keeps changed since the comparison");
    return;
  }
  for (const RecordedFile& file : group.listed) {
    const Status settled = Settled(file);
    if (settled.Is(StatusKind::kInUse)) {
      Warn(Warnings, file.path, " is not listed: it is open for writing");
    } else if (!settled.ok()) {
      Warn(Warnings, file.path, " is not listed: it changed since the comparison");
    } else if (keeper == nullptr) {
      keeper = &file;
      Warnings->Warn(ShowableText(busy->path.c_str()) + " is open for writing: " +
                     ShowableText(file.path.c_str()) + " is kept in its place");
    } else {
      List(file);
    }
  }
  if (keeper == nullptr) {
    Warnings->Warn("nothing of the group of " + ShowableText(first.c_str()) +
                   " is listed: the copy it keeps is open for writing");
  }
}

void DeleteList::Flush() {
  if (WriteFailure.ok() && !Pending.empty() &&
      !Files.Write(Handle, Pending.data(), Pending.size()).ok())
    WriteFailure = WritingFailed();
  Pending.clear();
}

Status DeleteList::Commit() {
  if (!Handle) return Status::Error(StatusKind::kFailed, "no list was begun");
  for (const TakenGroup& group : Taken) {
    if (!WriteFailure.ok()) break;
    ListSettled(group);
  }
  Taken.clear();
  Taken.shrink_to_fit();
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
  Taken.clear();
}

void DeleteList::ReleaseDir() { (void)Dir.Close(); }
