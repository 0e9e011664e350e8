// NativePlatform: the Platform of the system the program runs on, over the
// calls that the platform's own files supply (native.h): the POSIX files
// (posix_*.cpp) or the Win32 files (win32_*.cpp), whichever is built.
#pragma once

#include "platform/platform.h"

// Final, so nothing derives from it; a layer that changes a few calls wraps it in a
// PlatformWrapper, which takes over the handles opened here so that their close passes through the
// wrapper.
class NativePlatform final : public Platform {
 public:
  // Raises the process's limit of open files (native::RaiseFileLimit): the
  // walk and the readers hold many at once; bounds the allocator's arenas
  // (native::BoundMemoryArenas): the address space stays in proportion to
  // what the threads use.
  NativePlatform();
  Status Close(FileHandle& handle) override;
  Result<FileHandle> OpenAppendText(const char* path) override;
  Result<FileHandle> OpenRead(const char* path) override;
  Result<FileHandle> CreateTemp(const char* dir, const char* prefix, std::string* name) override;
  Result<FileHandle> OpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                                  const FileTimes& times) override;
  // Pairs with OpenRecordedAt: open each directory once, then open its recorded files by the name
  // that starts at nameAt. Where this fails (always on Win32), passing an unopened dir makes
  // OpenRecordedAt open the whole path, so callers need no second route.
  Result<FileHandle> OpenHeldDir(const char* path) override;
  Result<FileHandle> OpenRecordedAt(const FileHandle& dir, const char* path, size_t nameAt,
                                    const FileIdentity& identity, uint64_t size,
                                    const FileTimes& times) override;
  // A recheck of a file that is already open: only size and times are compared, because the handle
  // already fixes which file it is.
  bool Unchanged(const FileHandle& file, uint64_t size, const FileTimes& times) override;
  Status CheckSettled(const RecordedFile& file) override;
  // Call this only after CheckSettled has passed on the kept file; it then checks each copy
  // against that file.
  Status CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) override;
  Result<uint64_t> EndOffset(const FileHandle& file) override;
  Status Truncate(const FileHandle& file, uint64_t size) override;
  bool StorageTurns(const char* path) override;
  void AdviseSequential(const FileHandle& file) override;
  void AdviseReadSoon(const FileHandle& file, uint64_t offset, uint64_t length) override;
  bool OnlyAdministratorCanRemove(const RecordedFile& file) override;
  Result<size_t> Read(const FileHandle& file, void* buffer, size_t size) override;
  Result<size_t> ReadAt(const FileHandle& file, void* buffer, size_t size,
                        uint64_t offset) override;
  // The buffer has size + 1 bytes: the extra byte leaves room to see past the expected end, which
  // is how goesOn is decided.
  Result<EndRead> ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                            uint64_t offset) override;
  Status Write(const FileHandle& file, const void* data, size_t size) override;
  Status Delete(const char* path) override;
  bool PathTaken(const char* path) override;
  // The returned directory stays held. Pass it with tempName to RenameBeside to give the file its
  // name, or to DeleteBeside to drop it, so both act in the directory the file was made in.
  Result<BesideFile> CreateBeside(const char* path, std::string* tempName) override;
  Status RenameBeside(const FileHandle& dir, const char* tempName, const char* path) override;
  Status DeleteBeside(const FileHandle& dir, const char* tempName) override;
  Status RenameNoReplace(const char* from, const char* to) override;
  Status DeleteListed(const char* path) override;
  Status CheckListed(const char* path) override;
  // The argument order is kept first, then copy, here and in ShareExtents. freed and shared are
  // meaningful only for the results listed in ReplaceOutcome.
  ReplaceOutcome LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                          const ReplaceGate& gate) override;
  ReplaceOutcome ShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                              const ReplaceGate& gate) override;
  Result<FileHandle> OpenList(const char* path) override;
  Result<FileHandle> OpenStdInList() override;
  // Once this returns kListFailed, every later call returns it too; ask ListFailure for the
  // reason.
  int ListGetByte(FileHandle& list) override;
  Status ListFailure(const FileHandle& list) override;
  Result<FileHandle> OpenDir(const FileHandle& parent, const char* name,
                             FileIdentity* identity) override;
  Result<bool> DirNext(FileHandle& dir, DirEntry* entry) override;
  std::vector<FileIdentity> CurrentDirChain(bool* whole) override;
  Result<std::vector<OverlayMount>> ReadOverlayMounts() override;
  Result<ViewKind> ViewKindOf(const FileHandle& dir) override;
  std::vector<FileIdentity> MountedWithin(const std::string& dir,
                                          const FileIdentity& dirIdentity) override;
  Result<std::string> CurrentDir() override;
  Status ChangeDir(const char* path) override;
  // Save before ChangeDir and restore afterwards: a handle still works where the path would be too
  // long to change back to.
  Result<FileHandle> SaveCurrentDir() override;
  Status RestoreCurrentDir(const FileHandle& saved) override;
  int CurrentDrive() override;
  Status ChangeDrive(int drive) override;
};
