// An output file written under a temporary name and renamed into place.
#include "dupehunt/outputs/new_file.h"

#include <utility>

#include "dupehunt/scan/path_names.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

constexpr size_t kFlushAt = 64 * 1024;

Status WritingFailed() { return Status::Error(StatusKind::kFailed, "writing to it failed"); }

// Why no file could be begun at name: kExists when anything has the name
// (an old file is never taken for this run's), else kFailed with the
// reason of failure (the message of the platform's create).
Status NotBegun(Platform& files, const char* name, const Status& failure) {
  const Result<bool> taken = files.PathTaken(name);
  if (taken.ok() && *taken) return Status::Error(StatusKind::kExists, name);
  return Status::Error(StatusKind::kFailed, failure.message());
}

}  // namespace

NewFile::~NewFile() { Discard(); }

Status NewFile::Begin(const char* name) {
  Discard();
  Given = name;
  Whole = name;
  // Whole names stay right while a start path is the current directory.
  const Status absolute = MakeAbsolute(ThePlatform, &Whole);
  if (absolute.Is(StatusKind::kNoMemory)) return absolute;
  if (!absolute.ok()) {
    return NotBegun(ThePlatform, name,
                    Status::Error(StatusKind::kFailed, "the current directory cannot be read"));
  }
  Result<BesideFile> made = ThePlatform.CreateBeside(Whole.c_str(), &TempName);
  if (made.status().Is(StatusKind::kNoMemory)) return made.status();
  if (!made.ok()) return NotBegun(ThePlatform, name, made.status());
  Handle = std::move(made->file);
  Dir = std::move(made->dir);
  CleanupSlot = RegisterCleanupFile(TempName.c_str());
  // Without its slot a signal would leave the file behind.
  if (CleanupSlot < 0) {
    Discard();
    return Status::Error(StatusKind::kNoMemory);
  }
  WriteFailure = Status::Ok();
  Pending.clear();
  return Status::Ok();
}

void NewFile::Write(const std::string& text) {
  Pending += text;
  if (Pending.size() >= kFlushAt) Flush();
}

void NewFile::Flush() {
  if (WriteFailure.ok() && !Pending.empty() &&
      !ThePlatform.Write(Handle, Pending.data(), Pending.size()).ok())
    WriteFailure = WritingFailed();
  Pending.clear();
}

Status NewFile::Commit() {
  if (!Handle) return Status::Error(StatusKind::kFailed, "no file was begun");
  Flush();
  if (!Handle.Close().ok()) WriteFailure = WritingFailed();
  Status committed = WriteFailure;
  if (committed.ok() && !ThePlatform.RenameBeside(Dir, TempName.c_str(), Whole.c_str()).ok()) {
    committed = Status::Error(StatusKind::kFailed,
                              "its name was taken meanwhile, or cannot be given to it");
  }
  if (!committed.ok()) (void)ThePlatform.DeleteBeside(Dir, TempName.c_str());
  Release();
  return committed;
}

void NewFile::Discard() {
  if (Handle) {
    (void)Handle.Close();
    (void)ThePlatform.DeleteBeside(Dir, TempName.c_str());
  }
  Release();
  Pending.clear();
}

void NewFile::Release() {
  (void)Dir.Close();
  ForgetCleanupFile(CleanupSlot);
  CleanupSlot = -1;
  TempName.clear();
}
