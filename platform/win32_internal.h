// The inside of the Win32 layer: what its files share (names converted to
// and from UTF-16 and made whole for the system, file identities and times,
// whether a handle is the entry a name names, the delete by name). Used by
// the win32_*.cpp files only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform_shared.h"

// The Platform of this system (platform.h says what each call does),
// implemented in the files of this system beside the work each call does.
class Win32Platform final : public Platform {
 public:
  // Lets the process open as many files as the system allows (the walk and
  // the readers hold many at once), and bounds the allocator's arenas
  // (kMemoryArenas) so that the address space stays in proportion to what
  // the threads use. Made once, in main(), before any thread is started.
  Win32Platform();

  Status Close(FileHandle& handle) override;
  Result<FileHandle> OpenAppendText(const char* path) override;
  Result<FileHandle> OpenRead(const char* path) override;
  Result<FileHandle> CreateTemp(const char* dir, const char* prefix, std::string* name) override;
  Result<FileHandle> OpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                                  const FileTimes& times) override;
  Result<FileHandle> OpenHeldDir(const char* path) override;
  Result<FileHandle> OpenRecordedAt(const FileHandle& dir, const char* path, size_t nameAt,
                                    const FileIdentity& identity, uint64_t size,
                                    const FileTimes& times) override;
  bool Unchanged(const FileHandle& file, uint64_t size, const FileTimes& times) override;
  Status CheckSettled(const RecordedFile& file) override;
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
  Result<EndRead> ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                            uint64_t offset) override;
  Status Write(const FileHandle& file, const void* data, size_t size) override;
  Status Delete(const char* path) override;
  Result<bool> PathTaken(const char* path) override;
  Result<BesideFile> CreateBeside(const char* path, std::string* tempName) override;
  Status RenameBeside(const FileHandle& dir, const char* tempName, const char* path) override;
  Status DeleteBeside(const FileHandle& dir, const char* tempName) override;
  Status RenameNoReplace(const char* from, const char* to) override;
  Status DeleteListed(const char* path) override;
  Status CheckListed(const char* path) override;
  ReplaceOutcome LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                          const ReplaceGate& gate) override;
  ReplaceOutcome ShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                              const ReplaceGate& gate) override;
  Result<FileHandle> OpenList(const char* path) override;
  Result<FileHandle> OpenStdInList() override;
  int ListGetByte(FileHandle& list) override;
  Status ListFailure(const FileHandle& list) override;
  Result<FileHandle> OpenDir(const FileHandle& parent, const char* name,
                             FileIdentity* identity) override;
  Result<bool> DirNext(FileHandle& dir, DirEntry* entry) override;
  Result<DirChain> CurrentDirChain() override;
  Result<std::vector<OverlayMount>> ReadOverlayMounts() override;
  Result<ViewKind> ViewKindOf(const FileHandle& dir) override;
  Result<std::vector<FileIdentity>> MountedWithin(const std::string& dir,
                                                  const FileIdentity& dirIdentity) override;
  Result<std::string> CurrentDir() override;
  Status ChangeDir(const char* path) override;
  Result<FileHandle> SaveCurrentDir() override;
  Status RestoreCurrentDir(const FileHandle& saved) override;
  int CurrentDrive() override;
  Status ChangeDrive(int drive) override;
};

namespace win32 {

// ---------------------------------------------------------------------------
// Names (win32_names.cpp): UTF-8 inside the programs, UTF-16 for the system.
// A name is converted exactly or not at all: never to a best-fit or "?"
// spelling.

// The UTF-16 of size bytes of UTF-8 text; false (errno EILSEQ) when the text
// is not valid UTF-8.
bool ToWide(const char* text, size_t size, std::wstring* wide);
// The UTF-8 of length UTF-16 units; false when they hold an unpaired
// surrogate, which no UTF-8 can carry.
bool ToUtf8(const wchar_t* text, size_t length, std::string* utf8);
bool ToUtf8(const std::wstring& text, std::string* utf8);
// errno for the system's error code.
void SetErrno(DWORD error);
// A name the user gave (the log, the list, the temporary directory) as the
// system calls take it, by the system's own rules ("NUL" is the device):
// UTF-16, and a path too long for the plain form made whole and given the
// "\\?\" prefix (which also turns off the system's own clean-up of "." and
// ".."). false, errno EILSEQ, when path is not valid UTF-8.
bool SystemPath(const char* path, std::wstring* wide);
// path made whole and split into *root in the "\\?\" form ("\\?\C:\",
// "\\?\UNC\server\share\") and *names, the names below it, "/" taken as
// "\" and "." and ".." as the names of the path they stand in (as for any
// path that passes through no reparse point). A relative path is taken from
// the current directory, from that of the drive it names ("C:x"), or from
// the root of the current drive ("\x"). *lastIsName is false when path ends
// in a separator, "." or ".." or is a root. false with errno when it cannot
// be made whole.
bool SplitWhole(const std::wstring& path, std::wstring* root, std::vector<std::wstring>* names,
                bool* lastIsName);
// path made whole (SplitWhole) in the "\\?\" form, which the system takes
// as it is: no trailing dot or blank taken off and no name such as "COM1",
// "con" or "NUL.txt" made a device, so every name is reached as it was
// written. What the programs found on disk, and the names of a delete list,
// are reached so; the names the user gives (start paths, the log, the list,
// the temporary directory) keep the system's rules (SystemPath). A path of
// the device namespace ("\\.\") is left as it is. false with errno when path
// is not valid UTF-8 or cannot be made whole.
bool ExactPath(const std::wstring& path, std::wstring* exact);
bool ExactPath(const char* path, std::wstring* exact);
// path without a "\\?\" prefix ("\\?\UNC\server" as "\\server").
std::wstring PlainPath(const std::wstring& path);
// Names compare as the file system does: without regard to case.
bool SameName(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength);
// Where the last name of a whole path starts.
size_t LastNameAt(const std::wstring& path);
// True for either separator, "\" or "/".
bool IsSeparator(char c);

// ---------------------------------------------------------------------------
// File metadata (win32_files.cpp).

// A file's volume serial number and file index. The serial is taken one up,
// so that no identity read here is all zeros (which means "not known").
FileIdentity IdentityOf(DWORD volumeSerial, uint64_t fileIndex);
FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info);
// A file's times as the walk and the checked open compare them: the last
// write, in the system's 100 ns ticks (the status-change time is not kept).
FileTimes TimesOf(uint64_t lastWriteTicks);
FileTimes TimesOf(const BY_HANDLE_FILE_INFORMATION& info);
uint64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info);

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The identity of what path leads to, links followed; false when it cannot
// be opened or read.
bool FollowedIdentity(const std::wstring& path, FileIdentity* identity);
// True when the open handle h is the entry that path (as ExactPath gives it)
// names, not what a link at path leads to. Opened with
// FILE_FLAG_OPEN_REPARSE_POINT, a link is the handle itself on Windows; some
// hosts (Wine) follow a symbolic link to a file all the same and show it as a
// plain file, but the handle's final path is then the target's: another
// name, or the same name in another directory. Wine gives the final path of
// a name that ends in dots or blanks without them: such a handle is the
// entry when the shorter name leads to another file or to none.
bool HandleIsEntry(HANDLE h, const std::wstring& path);

// ---------------------------------------------------------------------------
// Deletes (win32_delete.cpp).

// Deletes the file named path (UTF-8); false when it cannot. The console
// event handler calls it for the files it cleans up.
bool DeleteNamed(const char* path);

// ---------------------------------------------------------------------------
// The reclaim's replacement of one copy (win32_console.cpp): held
// exclusively from the temporary link to its removal; a console event (Ctrl-C,
// the window closed) waits for it before the process ends.
extern SRWLOCK ReplaceLock;

}  // namespace win32
