// The inside of the platform layer: what each platform's files supply (the
// system calls, in namespace native) and the platform-neutral pieces they
// share. Used by the files of this folder only; nothing outside it
// includes this header. NativePlatform (native_platform.cpp) puts these
// behind the Platform interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

// A layer's state for a handle that needs more than its number to close:
// a directory being read, a list, a saved directory.
class NativeState : public HandleState {
 public:
  enum class Kind { kDirectory, kList, kSavedDirectory };
  explicit NativeState(Kind kind) : kind_(kind) {}
  // What the handle is open as.
  Kind kind() const { return kind_; }
  // Releases what the handle holds; 0, or -1 with errno.
  virtual int CloseWith(long long number) = 0;

 private:
  const Kind kind_;
};

// The state of handle when it is open as kind, else nullptr.
inline NativeState* StateOf(const FileHandle& handle, NativeState::Kind kind) {
  NativeState* state = static_cast<NativeState*>(handle.State());
  return state != nullptr && state->kind() == kind ? state : nullptr;
}

// The Status for a call that failed with the system's error number error
// (errno): its kind (kNotFound, kExists, kWantOfHandles, kNoMemory, else
// kFailed), strerror's message and the number.
Status ErrorStatus(int error);
// The same for errno as it is now.
Status ErrnoStatus();

namespace native {

// ---------------------------------------------------------------------------
// Supplied by each platform file. Handles are the system's numbers (a
// descriptor); a failure is -1 (or false) with errno set.

// Lets the process open as many files as the system allows it: on POSIX the
// soft limit of open files is raised to the hard limit. Called once, when
// the platform is made.
void RaiseFileLimit();
// Bounds the address space the C library's allocator reserves for the
// threads: on POSIX (glibc) at most kMemoryArenas arenas, each of which
// reserves 64 MiB (or more) whatever it holds, instead of eight a processor.
// Called once, when the platform is made, before any thread is started.
constexpr int kMemoryArenas = 2;
void BoundMemoryArenas();
// Writes all bytes to a file handle, continuing partial writes; false on an
// error or when the file takes nothing more (a full disk).
bool WriteAll(int handle, const char* data, size_t size);
// One read of at most size bytes, continued when interrupted: the count, 0
// at the end of the file, -1 on an error.
long long ReadSome(int handle, void* buffer, size_t size);
// Releases a file handle: 0 on success, -1 on failure (released all the same).
int CloseDescriptor(int handle);
// Opens an existing file read-only for a delete list, denying nobody; -1 when
// it is missing, a directory or unreadable, or when the platform finds it
// unsafe to take (then *unsafe says why: kUnsafe or kUnsafeFile; it is left
// alone otherwise).
int OpenListFile(const char* path, StatusKind* unsafe);
// Standard input as a list, as OpenListFile takes it.
int OpenStdInListFile(StatusKind* unsafe);
// A number nobody can predict, for temporary names.
uint64_t RandomNumber();
// Writes bytes to the console device, opened already; what it refuses is
// dropped. false when it refused any (a closed pipe, a full disk).
bool WriteConsoleDevice(const char* data, size_t size);
// True when standard output goes to the console device as well, so that its
// own buffer has to go out before the console's.
bool StdOutSharesConsole();
// Readies standard output for the bytes of this layer, once before the first.
void PrepareStdOut();
// Writes bytes to standard output, readied already; the run-time library's
// buffer keeps them until a flush.
void StdOutBytes(const char* data, size_t size);
// Puts name (malloc'ed, or nullptr) in slot 0 .. kMaxCleanupFiles of the
// files that an ending signal deletes, and frees what the slot held, so that
// the signal's handler never reads a freed name.
void SetFileToDelete(int slot, char* name);
bool FileToDeleteSlotFree(int slot);

// The services of the Platform interface (platform.h says what each does),
// on the system's handle numbers.
// Why an open or create was refused, for the user: kind kOk (and why
// empty) when errno alone tells; else kUnsafe (a directory or link on the
// way), kUnsafeFile (the file itself) or kNotFound (a directory on the way
// is missing), with a sentence that names it.
struct Refusal {
  StatusKind kind = StatusKind::kOk;
  std::string why;
};
int FileOpenAppendText(const char* path, Refusal* refusal);
int FileOpenRead(const char* path);
int FileCreateTemp(const char* dir, const char* prefix, std::string* name);
// *changed tells a file that is not (or no longer) the one recorded from
// one that could not be opened.
int FileOpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                     const FileTimes& times, bool* changed);
int DirOpenHeld(const char* path);
int FileOpenRecordedAt(int dir, const char* path, size_t nameAt, const FileIdentity& identity,
                       uint64_t size, const FileTimes& times, bool* changed);
bool FileUnchanged(int handle, uint64_t size, const FileTimes& times);
// What FileSettled found of an open file.
enum class Settled { kYes, kChanged, kInUse };
// Whether the file open as handle (read-only) is still of size bytes and
// those times, with nobody holding it open for writing (where that can be
// told: see Platform::CheckSettled).
Settled FileSettled(int handle, uint64_t size, const FileTimes& times);
// What FilesSettledAlike found of a copy beside the copy kept for it.
enum class SettledPair { kYes, kChanged, kInUse, kKeptChanged, kKeptInUse, kDiffer, kFailed };
// FileSettled of the copy open as copy, with the copy kept open as kept
// (both read-only, size bytes each) held against writers too; where the
// times of either are coarse (no part finer than a millisecond), their
// bytes read again while both are held: kDiffer when they are not alike,
// kFailed (*error the system's error number) when a read failed.
SettledPair FilesSettledAlike(int copy, const FileTimes& copyTimes, int kept,
                              const FileTimes& keptTimes, uint64_t size, int* error);
long long FileEndOffset(int handle);
int FileTruncate(int handle, uint64_t size);
bool StorageTurns(const char* path);
void FileAdviseSequential(int handle);
// A hint that [offset, offset + length) is to be read soon.
void FileAdviseReadSoon(int handle, uint64_t offset, uint64_t length);
// True when no user but root can unlink the file at path (whole) or rename
// it away, and it is still the file of identity (see
// Platform::OnlyAdministratorCanRemove).
bool OnlyAdministratorCanRemove(const char* path, const FileIdentity& identity);
long long FileReadAt(int handle, void* buffer, size_t size, uint64_t offset);
// Reads into a buffer of size + 1 bytes: size when the file ends there,
// size + 1 when it goes on, less at an earlier end, -1 on an error.
long long FileReadEndAt(int handle, void* buffer, size_t size, uint64_t offset);
int FileDelete(const char* path);
bool PathTaken(const char* path);
// *dir: the directory held (-1 where the platform holds none).
int FileCreateBeside(const char* path, std::string* tempName, int* dir, Refusal* refusal);
int FileRenameBeside(int dir, const char* tempName, const char* path);
int FileDeleteBeside(int dir, const char* tempName);
int FileRenameNoReplace(const char* from, const char* to);
// A refusal of the layer's own (an unsafe step, a link, a read-only file)
// fills *why with the reason the user reads, and *unsafe when the way to
// the file is what was refused.
// With remove false, everything is checked and nothing deleted.
int FileDeleteListed(const char* path, std::string* why, bool* unsafe, bool remove);
ReplaceOutcome FileLinkOver(const RecordedFile& kept, const RecordedFile& copy,
                            const ReplaceGate& gate);
ReplaceOutcome FileShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                                const ReplaceGate& gate);

// A directory being read; parent null: relative to the current directory.
// *number is the handle's number (-1 where it has none).
std::unique_ptr<NativeState> DirOpen(const NativeState* parent, const char* name,
                                     FileIdentity* identity, long long* number);
// 1 with *entry filled, 0 at the end, -1 on an error.
int DirNext(NativeState* dir, DirEntry* entry);
std::vector<FileIdentity> CurrentDirChain(bool* whole);
// Every overlay mounted, into *mounts; false when the mount table cannot be
// read.
bool ReadOverlayMounts(std::vector<OverlayMount>* mounts);
std::vector<FileIdentity> MountedWithin(const std::string& dir, const FileIdentity& dirIdentity);
// 1 when the open file or directory of handle number lies on an overlay
// file system, 0 when not, -1 on an error.
int OnOverlayFileSystem(long long number);
// The kind of file system the open directory of handle number lies on, in
// *kind; false on an error.
bool ViewKindOfFileSystem(long long number, ViewKind* kind);
bool GetCurrentDir(std::string* path);
int ChangeDir(const char* path);
// The current directory remembered: *number, and *state where the number
// is not enough. false on failure.
bool SaveCurrentDir(long long* number, std::unique_ptr<NativeState>* state);
int RestoreCurrentDir(long long number, const NativeState* state);
int GetCurrentDrive();
int ChangeDrive(int drive);

}  // namespace native

// The outcome of a replacement by the reclaim that came to result, with
// freed bytes given back (native_platform.cpp).
ReplaceOutcome OutcomeOf(ReplaceResult result, uint64_t freed = 0);

// ---------------------------------------------------------------------------
// File handle input and output (handle_io.cpp).

// All bytes, through WriteAll, CR LF for LF when text; 0 on success, -1
// (EBADF for a negative handle) on failure.
int WriteHandle(int handle, bool text, const void* data, size_t size);
// Up to size bytes through ReadSome, less only at the end of the file; the
// count or -1 on an error.
long long ReadHandle(int handle, void* buffer, size_t size);

// Calls read(at, count, done) for the rest of the buffer until size bytes
// are in, the end of the file (0) or an error (-1). Returns the count read,
// or -1 on an error.
template <typename Read>
long long ReadFully(void* buffer, size_t size, Read read) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    long long n = read(p + done, size - done, done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

// ---------------------------------------------------------------------------
// The console output buffer (console_buffer.cpp). ConsoleFlush (console.h)
// writes it out.

// Writes the bytes through the buffer, or at once after ConsoleBufferEnd.
// The console device must be open.
void ConsoleBufferWrite(const char* data, size_t size);
// Flushes the buffer for good: later writes go to the device at once. For
// the exit-time function, when nothing would flush a buffer again.
void ConsoleBufferEnd();
// Registers atExit with atexit, on the first call only.
void RegisterAtExitOnce(void (*atExit)());

// ---------------------------------------------------------------------------
// Temporary names (temp_names.cpp).

// What one exclusive create of a temporary name came to.
enum class TempAttempt {
  kCreated,      // *handle is the new file
  kTaken,        // a file (or anything) has the name: try the next number
  kUnusableDir,  // the directory itself is missing, not one, or not writable
  kFailed,       // any other failure
};
using TempCreate = std::function<TempAttempt(const char* path, int* handle)>;

// FileCreateTemp over the candidate directories dirs[0..count) in order,
// null or empty ones skipped: in each, dir, kPathSeparator unless dir ends in
// a separator, prefix and the first number from 1 up whose create does not
// find the name taken. The next directory is tried only when a create in
// one found the directory unusable (whatever names it holds already). Returns the handle or -1;
// *name holds the last name tried, else stays empty.
int CreateTempInFirstUsable(const char* const* dirs, size_t count, const char* prefix,
                            std::string* name, const TempCreate& create);

// For FileCreateBeside. True when name, the last part of a path, can name a
// file: "", "." and ".." cannot (errno EISDIR then).
bool IsFileName(const char* name);
// Creates dir, a separator, name, ".~" and the first free number from 1 up,
// as CreateTempInFirstUsable does; the handle or -1.
int CreateBesideIn(const std::string& dir, const char* name, std::string* tempName,
                   const TempCreate& create);

// A malloc'ed copy of path, or nullptr for nullptr or when memory is short.
char* CopyOfPath(const char* path);

// ---------------------------------------------------------------------------
// Names and paths (name_pattern.cpp): bytes compared as they are or, with
// foldCase, ASCII letters of either case alike.

// NameMatchesPattern's rules (text.h) without character classes.
bool MatchShellPattern(const char* pattern, const char* name, bool foldCase);
// PathWithin (text.h).
bool PathWithinDir(const std::string& path, const std::string& dir, bool foldCase);
// The whole path that getcwd gives, with a buffer of first bytes growing up to
// most bytes while getcwd reports ERANGE; false when it cannot be read.
bool CurrentDirGrowing(std::string* path, size_t first, size_t most,
                       char* (*getcwd)(char* buffer, size_t size));

// ---------------------------------------------------------------------------
// The mount table (mount_table.cpp).

// The overlays that table, text in the format of /proc/self/mountinfo,
// lists: each mount point and its layers' paths (upperdir, then every
// lowerdir in order), the table's octal escapes (\040 for a blank) and the
// overlay's own backslash escapes (\: for a colon in a lower directory)
// undone. The identities are left to the caller.
std::vector<OverlayMount> OverlayMountsIn(const std::string& table);
// The layers that an overlay's own options (as the table gives them) name,
// upperdir first, then every lower directory in order, escapes undone.
std::vector<std::string> OverlayLayerPaths(const std::string& options);

// One mount of that table: its device ("major:minor", as the table gives
// it), the directory of its file system that it shows, and where it is
// mounted; escapes undone.
struct MountedRoot {
  std::string device;
  std::string root;
  std::string point;
  long long id = -1;    // the mount's own number in the table
  std::string type;     // of its file system
  std::string options;  // the file system's own (its super block's), escapes kept
};
std::vector<MountedRoot> MountedRootsIn(const std::string& table);

// The mount points of mounts that show dir (a whole path) or a directory
// below it under another name: mounts of the file system of device whose
// root lies at or below where dir lies in that file system, as any mount of
// it that shows dir tells. In table order.
std::vector<std::string> MountPointsWithin(const std::vector<MountedRoot>& mounts,
                                           const std::string& device, const std::string& dir);
