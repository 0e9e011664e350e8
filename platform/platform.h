// Platform services used by both programs: the console device, standard
// streams, file handles, directories, the temporary file and process exit.
// One implementation per platform (platform_posix.cpp, platform_win32.cpp);
// nothing outside this folder includes a system header of its own platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
// text with every control byte written as an escape that shows it: \t \n
// \v \f \r as such, every other one as \x and two upper-case hex digits
// (ESC is \x1B). Every other byte is kept as it is, so a name without a
// control byte is shown unchanged.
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

// ---------------------------------------------------------------------------
// File handles. Every open returns a handle >= 0, or -1 on failure.
// Text mode is a property of the handle: writes turn each LF into CR LF.

// Opens for writing in append and text mode, creating an ordinary file when
// it is missing; existing contents are kept. On POSIX a symbolic link at path
// is followed only when the caller or root owns it (each link of a chain),
// and what opens must be a regular file, a character device, or a pipe that
// the process holds already (/dev/stdout); anything else fails.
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
// regular file of size bytes and, unless identity is all zeros, that device
// and inode. Returns the handle (*check kOpened) or -1.
int FileOpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                     OpenCheck* check);
// True when the open file is still a regular file of size bytes.
bool FileHasSize(int handle, uint64_t size);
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
// Creates the file that will become path, under a temporary name beside it:
// path's directory, path's last name, ".~" and the first number from 1 up
// that is free; stores that name in *tempName. Created exclusively, owner-
// only, never through a symbolic link, in text mode. Fails (-1) when
// anything is at path already, a symbolic link included, and on POSIX when
// path's directory belongs to another user than the caller or root, or is
// writable by others without the sticky bit: someone else could swap the
// file there. Returns the handle.
int FileCreateBeside(const char* path, std::string* tempName);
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

// Delete-list reading: a buffered byte stream over a file opened read-only
// with every kind of sharing; -1 when the file is missing, a directory or
// unreadable. ListGetByte gives the raw bytes 0..255 (no text-mode
// translation: the caller does that), or -1 at the end or on an error.
int ListOpen(const char* path);
int ListGetByte(int list);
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
// registered temporary file. Called once at the start of main.
void InstallSignalCleanup();
// Flushes the console and standard output, runs the exit-time functions and
// ends the process with code (the low 8 bits on POSIX).
[[noreturn]] void ProcessExit(int code);
