// PlatformWrapper: every call handed to the inner platform; the handles it
// opens are taken over, so that their close comes through the wrapper.
#include "platform/platform.h"

// Wraps the result of each inner open. On success the handle's owner becomes this wrapper, so a
// later close of it reaches Close below. A failed result is returned untouched, since it holds no
// handle to adopt.
Result<FileHandle> PlatformWrapper::Adopt(Result<FileHandle> opened) {
  if (opened.ok()) opened->SetOwner(this);
  return opened;
}

// A handle that is not open is reported as closed at once and never reaches the inner platform, so
// closing twice, or closing what a failed open left, returns Ok.
Status PlatformWrapper::Close(FileHandle& handle) {
  if (!handle.IsOpen()) return Status::Ok();
  // Ownership goes back to the inner platform before its Close runs, undoing what Adopt set, so
  // the inner Close receives the handle with the owner it first gave it.
  handle.SetOwner(inner_.get());
  return inner_->Close(handle);
}

// Like each opener in this file that returns a FileHandle, the path is passed on unchanged and the
// result goes through Adopt.
Result<FileHandle> PlatformWrapper::OpenAppendText(const char* path) {
  return Adopt(inner_->OpenAppendText(path));
}

Result<FileHandle> PlatformWrapper::OpenRead(const char* path) {
  return Adopt(inner_->OpenRead(path));
}

// name is filled in by the inner platform; the wrapper only adopts the handle that comes back.
Result<FileHandle> PlatformWrapper::CreateTemp(const char* dir, const char* prefix,
                                               std::string* name) {
  return Adopt(inner_->CreateTemp(dir, prefix, name));
}

Result<FileHandle> PlatformWrapper::OpenRecorded(const char* path, const FileIdentity& identity,
                                                 uint64_t size, const FileTimes& times) {
  return Adopt(inner_->OpenRecorded(path, identity, size, times));
}

Result<FileHandle> PlatformWrapper::OpenHeldDir(const char* path) {
  return Adopt(inner_->OpenHeldDir(path));
}

// dir may itself be a handle this wrapper adopted; it is passed on as it stands, with nameAt and
// the recorded identity, size and times forwarded untouched.
Result<FileHandle> PlatformWrapper::OpenRecordedAt(const FileHandle& dir, const char* path,
                                                   size_t nameAt, const FileIdentity& identity,
                                                   uint64_t size, const FileTimes& times) {
  return Adopt(inner_->OpenRecordedAt(dir, path, nameAt, identity, size, times));
}

// Queries like this one take handles but open nothing, so their results pass straight back with no
// change of owner.
bool PlatformWrapper::Unchanged(const FileHandle& file, uint64_t size, const FileTimes& times) {
  return inner_->Unchanged(file, size, times);
}

Status PlatformWrapper::CheckSettled(const RecordedFile& file) {
  return inner_->CheckSettled(file);
}

Status PlatformWrapper::CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) {
  return inner_->CheckSettledBeside(copy, kept);
}

Result<uint64_t> PlatformWrapper::EndOffset(const FileHandle& file) {
  return inner_->EndOffset(file);
}

Status PlatformWrapper::Truncate(const FileHandle& file, uint64_t size) {
  return inner_->Truncate(file, size);
}

bool PlatformWrapper::StorageTurns(const char* path) { return inner_->StorageTurns(path); }
void PlatformWrapper::AdviseSequential(const FileHandle& file) { inner_->AdviseSequential(file); }
void PlatformWrapper::AdviseReadSoon(const FileHandle& file, uint64_t offset, uint64_t length) {
  inner_->AdviseReadSoon(file, offset, length);
}
bool PlatformWrapper::OnlyAdministratorCanRemove(const RecordedFile& file) {
  return inner_->OnlyAdministratorCanRemove(file);
}

// Reads forward the handle, buffer, size and offset as given and return whatever Result the inner
// call produces.
Result<size_t> PlatformWrapper::Read(const FileHandle& file, void* buffer, size_t size) {
  return inner_->Read(file, buffer, size);
}

Result<size_t> PlatformWrapper::ReadAt(const FileHandle& file, void* buffer, size_t size,
                                       uint64_t offset) {
  return inner_->ReadAt(file, buffer, size, offset);
}

Result<EndRead> PlatformWrapper::ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                                           uint64_t offset) {
  return inner_->ReadEndAt(file, buffer, size, offset);
}

Status PlatformWrapper::Write(const FileHandle& file, const void* data, size_t size) {
  return inner_->Write(file, data, size);
}

Status PlatformWrapper::Delete(const char* path) { return inner_->Delete(path); }

bool PlatformWrapper::PathTaken(const char* path) { return inner_->PathTaken(path); }

// Unlike the openers above, the result carries two handles, so Adopt cannot be used and each is
// taken over by hand.
Result<BesideFile> PlatformWrapper::CreateBeside(const char* path, std::string* tempName) {
  Result<BesideFile> made = inner_->CreateBeside(path, tempName);
  if (made.ok()) {
    made->file.SetOwner(this);
    // The directory handle is adopted only when it is open; an unopened one is left as the inner
    // platform returned it.
    if (made->dir.IsOpen()) made->dir.SetOwner(this);
  }
  return made;
}

// dir is the directory handle CreateBeside returned and the wrapper adopted; the rename itself is
// left wholly to the inner platform.
Status PlatformWrapper::RenameBeside(const FileHandle& dir, const char* tempName,
                                     const char* path) {
  return inner_->RenameBeside(dir, tempName, path);
}

Status PlatformWrapper::DeleteBeside(const FileHandle& dir, const char* tempName) {
  return inner_->DeleteBeside(dir, tempName);
}

Status PlatformWrapper::RenameNoReplace(const char* from, const char* to) {
  return inner_->RenameNoReplace(from, to);
}

Status PlatformWrapper::DeleteListed(const char* path) { return inner_->DeleteListed(path); }

Status PlatformWrapper::CheckListed(const char* path) { return inner_->CheckListed(path); }

// The gate and both recorded files pass on unchanged, and the inner platform's ReplaceOutcome is
// returned as is.
ReplaceOutcome PlatformWrapper::LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                                         const ReplaceGate& gate) {
  return inner_->LinkOver(kept, copy, gate);
}

ReplaceOutcome PlatformWrapper::ShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                                             const ReplaceGate& gate) {
  return inner_->ShareExtents(kept, copy, gate);
}

Result<FileHandle> PlatformWrapper::OpenList(const char* path) {
  return Adopt(inner_->OpenList(path));
}

// The standard input list handle is adopted too, so its close also comes through Close.
Result<FileHandle> PlatformWrapper::OpenStdInList() { return Adopt(inner_->OpenStdInList()); }

// Returns the inner platform's int as is, including whatever value it uses once the list has no
// more bytes.
int PlatformWrapper::ListGetByte(FileHandle& list) { return inner_->ListGetByte(list); }

Status PlatformWrapper::ListFailure(const FileHandle& list) { return inner_->ListFailure(list); }

// identity is written by the inner platform; the wrapper only adopts the opened directory.
Result<FileHandle> PlatformWrapper::OpenDir(const FileHandle& parent, const char* name,
                                            FileIdentity* identity) {
  return Adopt(inner_->OpenDir(parent, name, identity));
}

// Entries are read through the handle OpenDir returned, which stays owned by the wrapper while the
// listing goes on.
Result<bool> PlatformWrapper::DirNext(FileHandle& dir, DirEntry* entry) {
  return inner_->DirNext(dir, entry);
}

std::vector<FileIdentity> PlatformWrapper::CurrentDirChain(bool* whole) {
  return inner_->CurrentDirChain(whole);
}

Result<std::vector<OverlayMount>> PlatformWrapper::ReadOverlayMounts() {
  return inner_->ReadOverlayMounts();
}

Result<ViewKind> PlatformWrapper::ViewKindOf(const FileHandle& dir) {
  return inner_->ViewKindOf(dir);
}

std::vector<FileIdentity> PlatformWrapper::MountedWithin(const std::string& dir,
                                                         const FileIdentity& dirIdentity) {
  return inner_->MountedWithin(dir, dirIdentity);
}

Result<std::string> PlatformWrapper::CurrentDir() { return inner_->CurrentDir(); }

Status PlatformWrapper::ChangeDir(const char* path) { return inner_->ChangeDir(path); }

// The saved directory handle is adopted, so it is closed through Close; RestoreCurrentDir below
// only reads it and leaves its owner as it is.
Result<FileHandle> PlatformWrapper::SaveCurrentDir() { return Adopt(inner_->SaveCurrentDir()); }

Status PlatformWrapper::RestoreCurrentDir(const FileHandle& saved) {
  return inner_->RestoreCurrentDir(saved);
}

int PlatformWrapper::CurrentDrive() { return inner_->CurrentDrive(); }

// The drive number is passed through unchecked; its range is left to the inner platform.
Status PlatformWrapper::ChangeDrive(int drive) { return inner_->ChangeDrive(drive); }
