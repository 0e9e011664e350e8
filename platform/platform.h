// Platform services used by both programs: the console device, standard
// streams, file handles, directories, the temporary file and process exit.
// One implementation per platform (platform_posix.cpp, platform_win32.cpp);
// nothing outside this folder includes a system header of its own platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Separator used in composed paths and by GetFileDir: '/' on POSIX, '\\' on Win32.
extern const char kPathSeparator;
// The longest path, in bytes with its NUL, that the platform accepts
// (PATH_MAX on POSIX, 260 on Win32).
extern const size_t kLongestPath;
// Whether a file name can hold byte 26 (Ctrl-Z), which ends a delete list:
// true on POSIX, false on Win32.
extern const bool kNamesMayHoldCtrlZ;

// ---------------------------------------------------------------------------
// Text shown to the user.

// True for a control byte: 1 to 31, or 127.
bool IsControlByte(unsigned char c);
// True when the first size bytes of text hold a control byte.
bool HoldsControlByte(const char* text, size_t size);
// text as a terminal may be given it: unchanged when it holds nothing that
// a terminal would take as a command. Else every such byte is written as an
// escape that shows it, and every backslash of text is doubled, so that an
// escape never reads as part of the name. Escaped: every control byte, a
// C1 control byte (0x80..0x9F) that is no part of a well-formed UTF-8
// sequence, and the two bytes of U+0080..U+009F in UTF-8 (C2 80..C2 9F);
// \t \n \v \f \r as such, every other byte as \x and two upper-case hex
// digits (ESC is \x1B, U+009B is \xC2\x9B). Every other byte is kept.
std::string ShowableText(const char* text);

// ---------------------------------------------------------------------------
// Names and paths.

// True when name, one name without a separator, matches the shell pattern:
// "*" any run of bytes, "?" any one byte, "[...]" one byte of a set (ranges
// such as "a-z"; "!" or "^" first negates it); a backslash takes the byte
// after it as it is. A leading dot needs no explicit match. fnmatch on POSIX, exact
// bytes; on Win32 without regard to case (ASCII letters).
bool NameMatchesPattern(const char* pattern, const char* name);
// True when path is dir or lies below it (dir, a separator, more). Both are
// whole paths as GetCurrentDir spells them; on Win32 case is ignored.
bool PathWithin(const std::string& path, const std::string& dir);

// ---------------------------------------------------------------------------
// Console device: the terminal the user sees, never standard output.
// On POSIX the controlling terminal /dev/tty, opened once at the first write.
// Without a console every write is dropped silently and no key is ever waiting.

// Writes the bytes unchanged. Output may be buffered; it is flushed before
// every key poll, before anything goes to standard output and at exit.
void ConsoleWrite(const char* data, size_t size);
void ConsoleFlush();

// Returns -1 when no key is waiting, else the key read without echo: 27 for a
// lone ESC; an escape sequence (arrow or function key) is one key, kOtherKey.
// At the first poll the terminal goes to non-canonical, no-echo input; it is
// restored at every way out of the process, signals included.
constexpr int kKeyEsc = 27;
constexpr int kOtherKey = 256;
int ConsolePollKey();

// ---------------------------------------------------------------------------
// Standard streams. Standard output is in text mode: LF goes out as CR LF.

void StdOutWrite(const char* data, size_t size);
void StdOutPutChar(char c);
void StdOutFlush();
// Buffered character input: 0..255, or -1 at the end of input.
int StdInGetChar();

// A file's device and inode (all zeros where the platform gives none). On
// Win32 the volume serial number and the 64-bit file index.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};

// For sets of identities.
struct FileIdentityHash {
  size_t operator()(const FileIdentity& id) const {
    uint64_t h = id.inode ^ (id.device * 0x9E3779B97F4A7C15ull);
    h ^= h >> 29;
    return static_cast<size_t>(h * 0xBF58476D1CE4E5B9ull);
  }
};

// When a file's contents (modified) and its status (changed: contents,
// owner, mode, links) last changed, in seconds and nanoseconds since the
// epoch, as finely as the file system keeps them. All zeros where the
// platform gives none, and then never checked; on Win32 only the
// modification time in whole seconds is given.
struct FileTimes {
  int64_t modifiedSeconds = 0;
  int64_t changedSeconds = 0;
  uint32_t modifiedNanoseconds = 0;
  uint32_t changedNanoseconds = 0;
  bool Known() const { return !(*this == FileTimes()); }
  bool operator==(const FileTimes& o) const {
    return modifiedSeconds == o.modifiedSeconds && changedSeconds == o.changedSeconds &&
           modifiedNanoseconds == o.modifiedNanoseconds &&
           changedNanoseconds == o.changedNanoseconds;
  }
};

// ---------------------------------------------------------------------------
// File handles. Every open returns a handle >= 0, or -1 on failure.
// Text mode is a property of the handle: writes turn each LF into CR LF.

// Opens for writing in append and text mode, creating an ordinary file when
// it is missing; existing contents are kept. On POSIX every directory from
// the root to the file (the current directory's own for a relative name)
// must belong to the caller or root and not be writable by others unless
// sticky; a symbolic link, on the way or at path, is followed only when the
// caller or root owns it (its target checked the same way); and what opens
// must be a regular file, a character device, or a pipe that the process
// holds already (/dev/stdout); anything else fails.
int FileOpenAppendText(const char* path);
// Opens an existing file read-only in binary mode, denying nobody.
int FileOpenRead(const char* path);
// Creates the temporary file exclusively, owner-only, never through a
// symbolic link: dir, a separator unless dir ends in one, prefix and the
// first number from 1 up for which no file exists. When dir is missing or
// not writable, a usable directory of the platform's own is taken instead
// (TMPDIR, then /tmp on POSIX). Stores the name in *name, also on failure
// when one could be formed (else it stays empty).
int FileCreateTemp(const char* dir, const char* prefix, std::string* name);

// What FileOpenRecorded found.
enum class OpenCheck {
  kOpened,      // the handle is the recorded file
  kCannotOpen,  // missing, no permission, or any other failure to open
  kChanged,     // another file, another size, or a symbolic link on the way
};
// Opens a file that the directory walk recorded, read-only in binary mode,
// denying nobody: on POSIX no symbolic link is followed anywhere in path, and
// a path longer than kLongestPath is opened too. The file must still be a
// regular file of size bytes, unless identity is all zeros of that device
// and inode, and unless times are all zeros of exactly those times (a file
// rewritten in place with its size kept, or only touched, has changed).
// Returns the handle (*check kOpened) or -1.
int FileOpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                     const FileTimes& times, OpenCheck* check);
// Opens the directory at path so that the files in it can be opened by name
// (FileOpenRecordedAt): on POSIX no symbolic link is followed anywhere in
// path. -1 on failure, and always where the platform opens by whole path
// (Win32). Closed with FileClose.
int DirOpenHeld(const char* path);
// FileOpenRecorded for the file path, whose own name begins at
// path + nameAt, opened relative to dir (from DirOpenHeld) by that name
// without following a symbolic link, with the same checks on the handle.
// When dir is -1, path is opened whole.
int FileOpenRecordedAt(int dir, const char* path, size_t nameAt, const FileIdentity& identity,
                       uint64_t size, const FileTimes& times, OpenCheck* check);
// True when the open file is still a regular file of size bytes and, unless
// times are all zeros, of exactly those times. One metadata call.
bool FileUnchanged(int handle, uint64_t size, const FileTimes& times);
// The size of the open file, or -1 when it has none (a device, a pipe).
long long FileEndOffset(int handle);
// Cuts the open file to size bytes: 0 on success, -1 on failure.
int FileTruncate(int handle, uint64_t size);

// True when the storage that holds path turns (a rotating disk, whose reads
// all wait for one head); false for solid-state, network and virtual disks
// (which report turning whatever lies behind them), or when it cannot be
// told.
bool StorageTurns(const char* path);

// Reads up to size bytes; returns the count (less only at the end of the
// file) or -1 on error. Interrupted and partial reads are continued.
long long FileRead(int handle, void* buffer, size_t size);
// The same at an absolute offset, leaving the file position unchanged.
long long FileReadAt(int handle, void* buffer, size_t size, uint64_t offset);
// Reads the size bytes at offset that should end the file, into a buffer of
// size + 1 bytes: returns size when they do, size + 1 when the file goes on,
// less at an earlier end, -1 on error. Usually one call.
long long FileReadEndAt(int handle, void* buffer, size_t size, uint64_t offset);
// Writes all bytes (CR LF for LF on a text-mode handle); 0 on success, -1 when
// the write failed or fell short.
int FileWrite(int handle, const void* data, size_t size);
// 0 on success, -1 on failure; the handle is released in both cases.
int FileClose(int handle);
// Deletes a file (never a directory) by name: 0 on success, -1 on failure.
int FileDelete(const char* path);
// True when something (a file, a directory, a symbolic link, dangling or
// not) has the name path; its last name is not followed.
bool PathTaken(const char* path);
// Creates the file that will become path, under a temporary name beside it:
// path's directory, path's last name, ".~" and the first number from 1 up
// that is free; stores that name in *tempName. Created exclusively, owner-
// only, never through a symbolic link, in text mode. Fails (-1) when
// anything is at path already, a symbolic link included, and on POSIX when
// someone else could swap the file: every directory from the root down to
// path's own must belong to the caller or root and not be writable by
// others unless sticky, and a symbolic link on the way is followed only
// when the caller or root owns it (its target checked the same way).
// Returns the handle; *dir holds path's directory open (-1 where the
// platform holds none) for FileRenameBeside and FileDeleteBeside, until
// FileReleaseDir.
int FileCreateBeside(const char* path, std::string* tempName, int* dir);
// Gives the file tempName from FileCreateBeside the name path, in the
// directory dir held since, unless something is at path already: that is
// never replaced. 0 on success, -1 on failure (tempName is left as it was).
int FileRenameBeside(int dir, const char* tempName, const char* path);
// Deletes the file tempName from FileCreateBeside in the directory dir.
int FileDeleteBeside(int dir, const char* tempName);
// Releases a directory from FileCreateBeside (nothing for -1).
void FileReleaseDir(int dir);
// Gives the file at from the name to, in the same directory, unless
// something is at to already: that is never replaced. 0 on success, -1 on
// failure (from is left as it was).
int FileRenameNoReplace(const char* from, const char* to);
// Deletes a file named in a delete list with the platform's plain delete: a
// directory or (on POSIX) a regular file without any write bit is refused.
// A symbolic link is removed itself. On POSIX a symbolic link among the
// directories of path is followed only when the caller or root owns it
// (each link of a chain); a name that leads through another user's link is
// refused. 0 on success, -1 on failure.
int FileDeleteListed(const char* path);

// A file as the directory walk recorded it, to be replaced by the reclaim.
struct RecordedName {
  const char* path = "";
  FileIdentity identity;
  uint64_t size = 0;
  FileTimes times;
};

// What became of a copy the reclaim was to replace by its kept file.
enum class ReplaceResult {
  kReplaced,         // the copy's name now reaches the kept file's bytes
  kAlreadyOne,       // the two names are one file already: nothing to do
  kChanged,          // the copy is missing, or not (or no longer) as recorded
  kKeptChanged,      // the kept file is missing, or not (or no longer) as recorded
  kOtherFileSystem,  // the two lie on different file systems
  kOtherOwnership,   // link: owner, group or mode of the two differ
  kCannotShare,      // clone: the file system cannot share extents
  kFailed,           // any other failure; detail says which
};
struct ReplaceOutcome {
  ReplaceResult result = ReplaceResult::kFailed;
  uint64_t freed = 0;  // bytes the file system got back (kReplaced)
  std::string detail;  // kFailed: the system's reason
  // The kept file's times afterwards, when its contents are still as
  // recorded: a link made and removed again changes its status-change time.
  // All zeros: not changed.
  FileTimes keptTimes;
};
// Makes the name of copy a hard link of kept, when both are still the files
// recorded (checked on the open files and on the copy's directory, held; no
// symbolic link is followed): a link to kept is made under a temporary name
// in the copy's directory and put in the copy's place in one step; the copy
// is checked once more afterwards (a copy written meanwhile is put back).
// Every other result leaves both files as they were, the temporary name
// removed. freed: the blocks the copy held alone, when this was its only name.
ReplaceOutcome FileLinkOver(const RecordedName& kept, const RecordedName& copy);
// Has the file system share kept's extents with copy, when both are still
// the files recorded: the file system compares the bytes itself, range by
// range, under its lock, and shares a range only when the two are equal, so
// a copy written meanwhile keeps its own bytes (kChanged). Paths, inodes,
// owners, modes and times stay as they were. kCannotShare at the first
// range when the file system cannot do it: nothing changed then. freed: the
// blocks the copy held alone before.
ReplaceOutcome FileShareExtents(const RecordedName& kept, const RecordedName& copy);

// Why ListOpen gave no list.
enum class ListProblem {
  kNone,
  kCannotOpen,   // missing, a directory, unreadable
  kUnsafePlace,  // POSIX: a directory on its way, or a symbolic link, is
                 // another user's or writable by others (without the sticky
                 // bit): someone else could have put a list there
  kUnsafeFile,   // POSIX: the list is another user's or writable by others
};
// Delete-list reading: a buffered byte stream over a file opened read-only
// with every kind of sharing; -1 when the file is missing, a directory or
// unreadable, and on POSIX when someone else could have made or changed it:
// every directory from the root to the list (the current directory's own
// for a relative name) must be the caller's or root's and not writable by
// others unless sticky, a symbolic link on the way is followed only when it
// is the caller's or root's (its target checked the same way), and the list
// must be the caller's or root's and not writable by group or others. A
// pipe or a character device that the process holds (/dev/stdin, a shell's
// <(...)) is taken as it is. *problem (when given) says what stood in the
// way. ListGetByte gives the raw bytes 0..255 (no text-mode translation: the
// caller does that), kListEnd at the end (and for a handle that is no list),
// or kListFailed once a read has failed; each of the two is given again by
// every later call. ListErrorNumber is the errno value of that failed read,
// 0 while none has failed.
constexpr int kListEnd = -1;
constexpr int kListFailed = -2;
int ListOpen(const char* path, ListProblem* problem = nullptr);
int ListGetByte(int list);
int ListErrorNumber(int list);
void ListClose(int list);

// ---------------------------------------------------------------------------
// Directories.

enum class EntryKind { kFile, kDirectory, kOther };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;      // files only
  FileIdentity identity;  // files only
  uint64_t links = 1;     // files only: number of hard links
  FileTimes times;        // files only
  // false when the system's name has no exact UTF-8 (on Win32 a name with an
  // unpaired surrogate): name then only shows it, and reaches nothing.
  bool nameExact = true;
};

// Opens a directory for enumeration. parent is kCurrentDir or a handle from
// DirOpen; name is relative to it. A symbolic link is never followed (on
// Win32 no reparse point: symbolic link, junction, mount point). Fills
// *identity with the directory's own device and inode. -1 on failure.
constexpr int kCurrentDir = -100;
int DirOpen(int parent, const char* name, FileIdentity* identity);
// Next entry, "." and ".." included: 1 with *entry filled, 0 at the end, -1 on
// error. Costs at most one metadata call per entry.
int DirNext(int dir, DirEntry* entry);
void DirClose(int dir);

// True when the directory call that failed just before, on this thread,
// failed for want of handles: the process or the system has too many files
// open.
bool FailedForWantOfHandles();

// The identities of the current directory and of every directory above it,
// the current one first and the root last. *whole is false when the climb
// stopped short of the root (a directory on the way could not be reached).
std::vector<FileIdentity> CurrentDirChain(bool* whole);

// An overlay file system of the mount table: where it is mounted and the
// directories it is made of (its upper and lower layers), as whole paths
// the way the table names them.
struct OverlayLayer {
  std::string path;
  FileIdentity identity;
};
struct OverlayMount {
  std::string mountPoint;
  std::vector<OverlayLayer> layers;
};
// Every overlay mounted (POSIX: /proc/self/mountinfo), each layer with the
// identity of its directory, symbolic links followed; a layer that cannot
// be reached is left out. None on Win32 or when the table cannot be read.
std::vector<OverlayMount> ReadOverlayMounts();

// The identities of the mounted directories that show dir (a whole
// physical path, of identity dirIdentity) or a directory below it under
// another name, such as a bind mount of one of its subdirectories, whose
// root no climb by ".." from inside it ever leads to dir (POSIX: from
// /proc/self/mountinfo). None on Win32 or when the table cannot be read.
std::vector<FileIdentity> MountedWithin(const std::string& dir, const FileIdentity& dirIdentity);

// The current directory as a whole path; false when it cannot be read.
bool GetCurrentDir(std::string* path);
// 0 on success, -1 on failure.
int ChangeDir(const char* path);
// A handle that remembers the current directory, to come back to it with
// RestoreCurrentDir (also when its path is very long); -1 on failure.
int SaveCurrentDir();
int RestoreCurrentDir(int saved);
void ReleaseSavedDir(int saved);
// Drives: 1 for A, 2 for B, ...; 0 when the platform has none (POSIX), where
// ChangeDrive always fails.
int GetCurrentDrive();
int ChangeDrive(int drive);

// ---------------------------------------------------------------------------
// Process.

// Names, paths and arguments are UTF-8 on Win32 (converted exactly to and
// from the system's wide characters); on POSIX they are bytes as they are.

// Gives main's arguments as the program is to take them; the first call in
// main. On POSIX they stay as they are; on Win32 they are read again as
// UTF-8 (the run-time library's own are in the ANSI code page). false, after
// a message on standard output, when an argument has no exact UTF-8.
bool ProgramArguments(int* argc, char*** argv);
// The environment variable name: true with its value, false when it is not
// set (or on Win32 has no exact UTF-8).
bool GetEnvironment(const char* name, std::string* value);

// The file named here is deleted when a signal (SIGINT, SIGTERM, SIGHUP) ends
// the process; nullptr forgets it. The terminal is restored on those signals
// whether or not a file is registered.
void RegisterTempFile(const char* path);
// Registers one more file to be deleted when such a signal ends the process.
// Returns a slot to forget it with ForgetCleanupFile, or -1 when all
// kMaxCleanupFiles slots are taken or memory is short. The name must stay
// valid wherever the current directory goes: give it whole.
constexpr int kMaxCleanupFiles = 4;
int RegisterCleanupFile(const char* path);
void ForgetCleanupFile(int slot);
// Installs the signal handlers that restore the terminal and delete the
// registered temporary file, and on POSIX ignores SIGPIPE and SIGXFSZ, so
// that a write to a closed pipe or past the file size limit fails like any
// other. Called once at the start of main.
void InstallSignalCleanup();
// Flushes the console and standard output, runs the exit-time functions and
// ends the process with code (the low 8 bits on POSIX).
[[noreturn]] void ProcessExit(int code);
