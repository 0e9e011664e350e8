// The inside of the platform layer: what the two systems' platforms
// (PosixPlatform in posix_*.cpp, Win32Platform in win32_*.cpp) share, the
// platform-neutral pieces (platform_shared.cpp and the shared files named
// below) and the few process-wide calls each system supplies for them.
// Used by the files of this folder only; nothing outside it includes this
// header.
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

// A system's state for a handle that needs more than its number to close:
// a directory being read, a list, a saved directory.
class SystemState : public HandleState {
 public:
  enum class Kind { kDirectory, kList, kSavedDirectory };
  explicit SystemState(Kind kind) : StateKind(kind) {}
  // What the handle is open as.
  Kind kind() const { return StateKind; }
  // Releases what the handle holds; 0, or -1 with errno.
  virtual int CloseWith(long long number) = 0;

 private:
  const Kind StateKind;
};

// The state of handle when it is open as kind, else nullptr.
inline SystemState* StateOf(const FileHandle& handle, SystemState::Kind kind) {
  SystemState* state = static_cast<SystemState*>(handle.State());
  return state != nullptr && state->kind() == kind ? state : nullptr;
}

// ---------------------------------------------------------------------------
// From the system's numbers and errno to the interface's handles and Status
// (platform_shared.cpp). The systems' calls below the interface keep the
// system's own habit: a handle number, or -1 (or false) with errno set.

// The Status for a call that failed with the system's error number error
// (errno): its kind (kNotFound, kExists, kWantOfHandles, kNoMemory, else
// kFailed), strerror's message and the number.
Status ErrorStatus(int error);
// The same for errno as it is now.
Status ErrnoStatus();
// Ok for 0, else the failure errno names.
Status StatusOf(int result);
// The handle of a number the system gave, or the failure that errno names.
Result<FileHandle> Opened(Platform* owner, long long number, bool text = false);
// The handle of number with its state, or the failure errno names when the
// state was not made.
Result<FileHandle> OpenedWith(Platform* owner, long long number,
                              std::unique_ptr<SystemState> state);
// The system's number of handle, -1 when it is not open.
int NumberOf(const FileHandle& handle);
// A recorded open: the handle, or kChanged, or the failure to open.
Result<FileHandle> Recorded(Platform* owner, int number, bool changed);
// A count the system read, or the failure errno names for -1.
Result<size_t> CountRead(long long got);
// What a read of size + 1 bytes for FileReadEndAt gave (got), as EndRead.
Result<EndRead> EndReadOf(long long got, size_t size);
// Releases the handle: a state's own close, or the descriptor's.
Status ReleaseHandle(FileHandle& handle);

// Why an open or create was refused, for the user: kind kOk (and why
// empty) when errno alone tells; else kUnsafe (a directory or link on the
// way), kUnsafeFile (the file itself) or kNotFound (a directory on the way
// is missing), with a sentence that names it.
struct Refusal {
  StatusKind kind = StatusKind::kOk;
  std::string why;
};
// The failure of a refused open: the refusal's reason where it gave one.
Status RefusedStatus(const Refusal& refusal);

// What a system's look at an open file found (Platform::CheckSettled).
enum class Settled { kYes, kChanged, kInUse };
// What a system's look at a copy beside the copy kept for it found
// (Platform::CheckSettledBeside); kDiffer: their bytes are not alike now;
// kFailed: a read failed (error: its errno value).
enum class SettledPair { kYes, kChanged, kInUse, kKeptChanged, kKeptInUse, kDiffer, kFailed };
// CheckSettled of file: opened by owner's OpenRecorded, then looked at by
// settled on its number.
Status CheckSettledWith(Platform& owner, const RecordedFile& file,
                        Settled (*settled)(int handle, uint64_t size, const FileTimes& times));
// CheckSettledBeside of copy and kept: both opened by owner's OpenRecorded,
// then looked at by alike on their numbers (see Platform::CheckSettledBeside).
using SettledAlike = SettledPair (*)(int copy, const FileTimes& copyTimes, int kept,
                                     const FileTimes& keptTimes, uint64_t size, int* error);
Status CheckSettledBesideWith(Platform& owner, const RecordedFile& copy, const RecordedFile& kept,
                              SettledAlike alike);

// A system's open of a directory being read (parent null: relative to the
// current directory): its state, *number the handle's number (-1 where it
// has none); null with errno on failure.
using DirOpener = std::unique_ptr<SystemState> (*)(const SystemState* parent, const char* name,
                                                   FileIdentity* identity, long long* number);
// Platform::OpenDir by open: a parent must be a directory from OpenDir.
Result<FileHandle> OpenDirWith(Platform* owner, const FileHandle& parent, const char* name,
                               FileIdentity* identity, DirOpener open);
// Platform::DirNext by next (1 with *entry filled, 0 at the end, -1 with
// errno) on the directory's state.
Result<bool> DirNextWith(FileHandle& dir, DirEntry* entry, int (*next)(SystemState*, DirEntry*));

// A system's delete of a listed name (with remove false, everything is
// checked and nothing deleted): 0, or -1 with errno and, for a refusal of
// the system's own (an unsafe step, a link, a read-only file), *why the user
// reads and *unsafe when the way to the file is what was refused.
using ListedDelete = int (*)(const char* path, std::string* why, bool* unsafe, bool remove);
// DeleteListed (remove) or CheckListed of path by del.
Status ListedStatus(ListedDelete del, const char* path, bool remove);

// A delete list's handle of the number fd (its buffer made here), or the
// failure that kept it from being opened (-1 with errno; unsafe: why the
// platform would not take it, else kOk).
Result<FileHandle> ListOf(Platform* owner, int fd, StatusKind unsafe);
// Platform::ListGetByte and ListFailure over that buffer.
int ListNextByte(FileHandle& list);
Status ListFailureOf(const FileHandle& list);

// ---------------------------------------------------------------------------
// Process-wide calls each system supplies to the shared files. Handles are
// the system's numbers (a descriptor); a failure is -1 (or false) with errno
// set.

// The allocator's arenas a process keeps at most (POSIX, glibc): each
// reserves 64 MiB (or more) whatever it holds, and glibc would make eight a
// processor. Set when the platform is made, before any thread is started.
constexpr int kMemoryArenas = 2;
// Writes all bytes to a file handle, continuing partial writes; false on an
// error or when the file takes nothing more (a full disk).
bool WriteAll(int handle, const char* data, size_t size);
// One read of at most size bytes, continued when interrupted: the count, 0
// at the end of the file, -1 on an error.
long long ReadSome(int handle, void* buffer, size_t size);
// Releases a file handle: 0 on success, -1 on failure (released all the same).
int CloseDescriptor(int handle);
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

// The outcome of a replacement by the reclaim that came to result, with
// freed bytes given back (platform_shared.cpp).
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
