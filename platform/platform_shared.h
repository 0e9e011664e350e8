// The platform-neutral part of the platform layer: the text-mode handle
// flags and the CR LF writer, the console output buffer, standard output,
// the temporary-name loop and the delete-list reader. Used by
// platform_posix.cpp and platform_win32.cpp only; nothing outside this
// folder includes it. The system calls stay in the platform files, which
// define the functions declared under "Supplied by each platform file".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

enum class ListProblem;

// ---------------------------------------------------------------------------
// Supplied by each platform file.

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
// unsafe to take (then *problem says why; it is left alone otherwise).
int OpenListFile(const char* path, ListProblem* problem);
// A number nobody can predict, for temporary names.
uint64_t RandomNumber();
// Writes bytes to the console device, opened already; what it refuses is
// dropped.
void WriteConsoleDevice(const char* data, size_t size);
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

// ---------------------------------------------------------------------------
// Per-handle tables: a handle, a small number >= 0, maps to the state the
// layer keeps for it. Growth uses realloc, so a failure is a null result.

template <typename T>
class FdTable {
 public:
  T Get(int fd) const { return fd >= 0 && static_cast<size_t>(fd) < Size ? Items[fd] : T(); }
  // False when the table could not grow.
  bool Set(int fd, T value) {
    if (fd < 0) return false;
    if (static_cast<size_t>(fd) >= Size) {
      if (value == T()) return true;
      size_t size = Size ? Size : 64;
      while (size <= static_cast<size_t>(fd)) size *= 2;
      T* items = static_cast<T*>(realloc(Items, size * sizeof(T)));
      if (!items) return false;
      for (size_t i = Size; i < size; ++i) items[i] = T();
      Items = items;
      Size = size;
    }
    // An entry that keeps its value is not written: reader threads open and
    // close files of their own, whose entries stay at the default.
    if (Items[fd] != value) Items[fd] = value;
    return true;
  }

 private:
  T* Items = nullptr;
  size_t Size = 0;
};

// ---------------------------------------------------------------------------
// File handles in text mode: their writes turn each LF into CR LF.

bool IsTextHandle(int handle);
// False when the table could not grow (only possible when text is true).
bool SetTextHandle(int handle, bool text);
// Marks a handle just opened as text mode and returns it; when that fails
// the handle is closed and -1 returned with errno ENOMEM.
int KeepAsTextHandle(int handle);
// FileWrite: all bytes, through WriteAll, CR LF for LF on a text handle;
// 0 on success, -1 (EBADF for a negative handle) on failure.
int WriteHandle(int handle, const void* data, size_t size);
// FileRead: up to size bytes through ReadSome, less only at the end of the
// file; the count or -1 on an error.
long long ReadHandle(int handle, void* buffer, size_t size);
// FileClose: forgets the text mode and closes; 0 on success, -1 on failure.
int CloseHandleOf(int handle);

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
// The console output buffer. ConsoleFlush (platform.h) writes it out.

// Writes the bytes through the buffer, or at once after ConsoleBufferEnd.
// The console device must be open.
void ConsoleBufferWrite(const char* data, size_t size);
// Flushes the buffer for good: later writes go to the device at once. For
// the exit-time function, when nothing would flush a buffer again.
void ConsoleBufferEnd();
// Registers atExit with atexit, on the first call only.
void RegisterAtExitOnce(void (*atExit)());

// ---------------------------------------------------------------------------
// The temporary file.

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
// find the name taken. The next directory is tried only when the first
// create in one found the directory unusable. Returns the handle (binary
// mode) or -1; *name holds the last name tried, else stays empty.
int CreateTempInFirstUsable(const char* const* dirs, size_t count, const char* prefix,
                            std::string* name, const TempCreate& create);

// For FileCreateBeside. True when name, the last part of a path, can name a
// file: "", "." and ".." cannot (errno EISDIR then).
bool IsFileName(const char* name);
// Creates dir, a separator, name, ".~" and the first free number from 1 up,
// as CreateTempInFirstUsable does, as a text-mode handle; the handle or -1.
int CreateBesideIn(const std::string& dir, const char* name, std::string* tempName,
                   const TempCreate& create);

// ---------------------------------------------------------------------------
// Names and paths: bytes compared as they are or, with foldCase, ASCII
// letters of either case alike.

// NameMatchesPattern's rules (platform.h) without character classes.
bool MatchShellPattern(const char* pattern, const char* name, bool foldCase);
// PathWithin (platform.h).
bool PathWithinDir(const std::string& path, const std::string& dir, bool foldCase);

// ---------------------------------------------------------------------------
// The mount table.

// The overlays that table, text in the format of /proc/self/mountinfo,
// lists: each mount point and its layers' paths (upperdir, then every
// lowerdir in order), the table's octal escapes (\040 for a blank) and the
// overlay's own backslash escapes (\: for a colon in a lower directory)
// undone. The identities are left to the caller.
std::vector<OverlayMount> OverlayMountsIn(const std::string& table);

// One mount of that table: its device ("major:minor", as the table gives
// it), the directory of its file system that it shows, and where it is
// mounted; escapes undone.
struct MountedRoot {
  std::string device;
  std::string root;
  std::string point;
};
std::vector<MountedRoot> MountedRootsIn(const std::string& table);

// The mount points of mounts that show dir (a whole path) or a directory
// below it under another name: mounts of the file system of device whose
// root lies at or below where dir lies in that file system, as any mount of
// it that shows dir tells. In table order.
std::vector<std::string> MountPointsWithin(const std::vector<MountedRoot>& mounts,
                                           const std::string& device, const std::string& dir);

// ---------------------------------------------------------------------------
// Small helpers.

// A malloc'ed copy of path, or nullptr for nullptr or when memory is short.
char* CopyOfPath(const char* path);
// The whole path that getcwd gives, with a buffer of first bytes growing up to
// most bytes while getcwd reports ERANGE; false when it cannot be read.
bool CurrentDirGrowing(std::string* path, size_t first, size_t most,
                       char* (*getcwd)(char* buffer, size_t size));
