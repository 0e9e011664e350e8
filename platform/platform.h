// The platform: every service that reaches files, directories, delete
// lists, the current directory, the mount table and the storage, as one
// interface. One class a system implements it: PosixPlatform (posix_*.cpp)
// and Win32Platform (win32_*.cpp); a layer that changes a few calls wraps
// another platform (PlatformWrapper), as the fault layer of the tests does
// (fault_platform.h). A program's main() asks for the platform it was
// linked with (NewSystemPlatform) and hands it down to whatever reaches
// files; nothing below main holds a platform of its own.
//
// Every call that can fail says so with a Status (status.h): the kind tells
// the caller what happened, the message is the system's reason as the user
// reads it (strerror's text), systemError its number. Handles are
// FileHandles (file_handle.h), closed by their destructor.
//
// The process-wide services (console, standard streams, signals, exit,
// environment, names and text) are free functions in console.h, process.h
// and text.h: there is one terminal and one signal table per process.
// Nothing outside this folder includes a system header of its own platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_handle.h"
#include "platform/status.h"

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
// Files as the walk records them.

// A file as the directory walk recorded it: the one shape of a file from
// the walk's table to the search, the outputs and the calls below that act
// on it (CheckSettled, LinkOver, ShareExtents), which check it against what
// was recorded before they act.
struct RecordedFile {
  std::string path;       // whole path, as the walk composed it
  FileIdentity identity;  // all zeros: not known, not checked
  uint64_t size = 0;
  FileTimes times;             // as the walk saw them; all zeros: not known, not checked
  bool protectedCopy = false;  // found below a directory the run protects
  uint32_t view = 0;           // the view it was seen through (ViewKind); 0: none told apart
};

// What became of a copy the reclaim was to replace by its kept file.
enum class ReplaceResult {
  kReplaced,         // the copy's name now reaches the kept file's bytes
  kAlreadyOne,       // the two names are one file already: nothing to do
  kAlreadyShared,    // clone: the copy holds the kept file's extents already
  kChanged,          // the copy is missing, or not (or no longer) as recorded
  kKeptChanged,      // the kept file is missing, or not (or no longer) as recorded
  kOtherFileSystem,  // the two lie on different file systems
  kOtherSubvolume,   // link: the two lie in different subvolumes of one file system
  kOtherOwnership,   // link: owner, group or mode of the two differ
  kOtherAccess,      // link: ACLs, extended attributes or capabilities differ (detail: which)
  kOtherReach,       // link: the directories on the two paths let other users search or write
  kOtherNames,       // link: the copy has names besides the one recorded
  kProtectedCopy,    // link: the copy or its directory forbids the change (detail: which)
  kInUse,            // link: the copy is open for writing, or was opened so meanwhile
  kKeptInUse,        // link: the kept file is open for writing, or was opened so meanwhile
  kCannotExchange,   // link: the file system cannot exchange two names
  kCannotShare,      // clone: the file system cannot share extents
  kOverlay,          // link: the two lie on an overlay, where a link frees nothing
  kAccessHidden,     // link: the system does not show all a file keeps (detail: what is hidden)
  kCannotShareFile,  // clone: this pair cannot share extents (detail: why)
  kPartlyShared,     // clone: stopped part way, freed counts the part shared (detail: who changed)
  kFailed,           // any other failure; detail says which
};
struct ReplaceOutcome {
  ReplaceResult result = ReplaceResult::kFailed;
  uint64_t freed = 0;   // bytes the file system got back (kReplaced, kPartlyShared)
  uint64_t shared = 0;  // kPartlyShared: the bytes of the copy that share extents now
  std::string detail;   // kFailed: the system's reason; see above for the others
  // kPartlyShared: why the rest was not shared (kChanged, kKeptChanged or
  // kFailed with detail).
  ReplaceResult partResult = ReplaceResult::kFailed;
  // A name the reclaim made and could not remove (kFailed): whole path; it
  // holds the copy's own bytes when leftHoldsCopy, else it is a second name
  // of the kept file.
  std::string leftBehind;
  bool leftHoldsCopy = false;
  // kInUse, kKeptInUse: the file was held against writers and a writer
  // broke that hold, rather than being open for writing already.
  bool holdLost = false;
  // The kept file's times afterwards, when its contents are still as
  // recorded: a link made and removed again changes its status-change time.
  // All zeros: not changed.
  FileTimes keptTimes;
  // kInUse: when the kept file was opened for writing while the copy's name
  // reached it, that name stays the kept file's (the writer's bytes land
  // there) and the kept file's name took the copy's own file, whose bytes
  // are the same: that file. All zeros: the kept file's name reaches the
  // file it did.
  FileIdentity keptIdentity;
};
// ---------------------------------------------------------------------------
// Directories.

// kUnreadable: an entry whose kind or metadata could not be read (a
// directory that can be listed but not entered): nothing can be recorded.
enum class EntryKind { kFile, kDirectory, kOther, kUnreadable };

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

// A file system that can show the files of another as files of its own,
// under another device, so that one file can be met twice under two
// identities: an overlay (its layers), FUSE (a pass-through such as bindfs
// or mergerfs; virtiofs and fuseblk report the same type), NFS, SMB/CIFS,
// 9p. kNone for one whose identities are its own (a local disk, tmpfs).
enum class ViewKind { kNone, kOverlay, kFuse, kNfs, kSmb, kNineP };

// An overlay file system of the mount table: where it is mounted, its own
// device (the one its directories report), and, once resolved, every
// directory that shows its layers' files: its upper and lower layers, each
// found where the table names it and shown by the overlay's own entries to
// be the directory it uses, the mounts elsewhere of a directory of one, and
// the layers of a layer that is itself on an overlay. Not resolved (why
// says why, and no layer is given) when one of them cannot be told.
struct OverlayLayer {
  std::string path;
  FileIdentity identity;
};
struct OverlayMount {
  std::string mountPoint;
  uint64_t device = 0;
  std::vector<OverlayLayer> layers;
  bool resolved = true;
  std::string why;
};

// What FileReadEndAt found: count bytes read (less than asked only at an
// earlier end of the file), and whether the file goes on past them.
struct EndRead {
  size_t count = 0;
  bool goesOn = false;
};

// A file made under a temporary name beside the name it is to take
// (Platform::CreateBeside): the file (text mode), its name, and its
// directory held (not open where the platform holds none).
struct BesideFile {
  FileHandle file;
  std::string tempName;
  FileHandle dir;
};

// The current directory and the directories above it (CurrentDirChain):
// their identities, the current one first, up to the root or, where a
// directory on the way cannot be reached, up to the last one below it.
struct DirChain {
  std::vector<FileIdentity> identities;
  bool reachesRoot = false;  // false: more lies above that could not be seen
};

// Called by the reclaim between the last check of both files and the
// change, with the copy's path; a failure stops the replacement there. A
// link asks it again once the two names are exchanged, before the check
// after the change, with the temporary name's whole path; a failure there
// puts the copy back.
using ReplaceGate = std::function<Status(const char* copyPath)>;

// The value ListGetByte gives at the end of a list, and once a read of it
// has failed (ListFailure tells why). Each is given again by every later
// call.
constexpr int kListEnd = -1;
constexpr int kListFailed = -2;

class Platform {
 public:
  virtual ~Platform() = default;
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // -------------------------------------------------------------------------
  // Handles.

  // Closes handle (FileHandle::Close and its destructor come here): a
  // failure is that of the last writes; the handle is released all the same.
  virtual Status Close(FileHandle& handle) = 0;

  // -------------------------------------------------------------------------
  // Files.

  // Opens for writing in append and text mode, creating an ordinary file
  // when it is missing; existing contents are kept. On POSIX every
  // directory from the root to the file (the current directory's own for a
  // relative name) must belong to the caller or root and not be writable by
  // others unless sticky; a symbolic link, on the way or at path, is
  // followed only when the caller or root owns it (its target checked the
  // same way); and what opens must be a regular file, a character device,
  // or a pipe that the process holds already (/dev/stdout); anything else
  // fails.
  virtual Result<FileHandle> OpenAppendText(const char* path) = 0;
  // Opens an existing regular file read-only in binary mode, denying nobody.
  virtual Result<FileHandle> OpenRead(const char* path) = 0;
  // Creates the temporary file exclusively, owner-only, never through a
  // symbolic link: dir, a separator unless dir ends in one, prefix and the
  // first number from 1 up for which no file exists. When dir is missing or
  // not writable, a usable directory of the platform's own is taken instead
  // (TMPDIR, then /tmp on POSIX). Stores the name in *name, also on failure
  // when one could be formed (else it stays empty).
  virtual Result<FileHandle> CreateTemp(const char* dir, const char* prefix, std::string* name) = 0;
  // Opens a file that the directory walk recorded, read-only in binary
  // mode, denying nobody: on POSIX no symbolic link is followed anywhere in
  // path, and a path longer than kLongestPath is opened too. The file must
  // still be a regular file of size bytes, unless identity is all zeros of
  // that device and inode, and unless times are all zeros of exactly those
  // times (a file rewritten in place with its size kept, or only touched,
  // has changed). kChanged: another file, another size, or a symbolic link
  // on the way; any other failure: it could not be opened.
  virtual Result<FileHandle> OpenRecorded(const char* path, const FileIdentity& identity,
                                          uint64_t size, const FileTimes& times) = 0;
  // Opens the directory at path so that the files in it can be opened by
  // name (OpenRecordedAt): on POSIX no symbolic link is followed anywhere
  // in path. Fails always where the platform opens by whole path (Win32).
  virtual Result<FileHandle> OpenHeldDir(const char* path) = 0;
  // OpenRecorded for the file path, whose own name begins at path + nameAt,
  // opened relative to dir (from OpenHeldDir) by that name without
  // following a symbolic link, with the same checks on the handle. When dir
  // is not open, path is opened whole.
  virtual Result<FileHandle> OpenRecordedAt(const FileHandle& dir, const char* path, size_t nameAt,
                                            const FileIdentity& identity, uint64_t size,
                                            const FileTimes& times) = 0;
  // True when the open file is still a regular file of size bytes and,
  // unless times are all zeros, of exactly those times (false too when that
  // cannot be told). One metadata call.
  virtual bool Unchanged(const FileHandle& file, uint64_t size, const FileTimes& times) = 0;
  // The last look at a recorded file before a list names it (or keeps it
  // for the others): opened as OpenRecorded opens it, and ok when it is
  // still that file (identity, size, both times) and no process holds it
  // open for writing or maps it shared and writable. kChanged: another
  // file, size or times, or a symbolic link on the way; kInUse: open for
  // writing somewhere; any other failure: it could not be opened. On Linux
  // a read lease is taken on the open file for the check and given back at
  // once (the system refuses one exactly while the file is open for
  // writing); where no lease can be had (another user's file without
  // CAP_LEASE, a file system that refuses leases) the check is identity,
  // size and times alone. On Win32 the open file is opened again denying
  // writers, which fails while any handle may write it.
  virtual Status CheckSettled(const RecordedFile& file) = 0;
  // The last look at a copy that a list is to name, beside the copy kept
  // for it (found settled by CheckSettled just before): CheckSettled of
  // copy, made while both are held against writers (on Linux a read lease
  // on each, where one can be had). Where the times of either have no part
  // finer than a millisecond (ext4 with 128-byte inodes and FAT keep
  // seconds; Win32 gives whole seconds), a write in the tick of the
  // comparison would leave them as they were: there the bytes of both are
  // read again while held and must be alike. kChanged: copy is not the file
  // recorded, or cannot be opened; kInUse as for CheckSettled (of copy);
  // kFailed when the two could not be shown alike, the message saying why
  // as the user reads it (they differ now, the copy kept changed or is open
  // for writing, or a read failed).
  virtual Status CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) = 0;
  // The size of the open file; a failure when it has none (a device, a
  // pipe).
  virtual Result<uint64_t> EndOffset(const FileHandle& file) = 0;
  // Cuts the open file to size bytes.
  virtual Status Truncate(const FileHandle& file, uint64_t size) = 0;
  // True when the storage that holds path turns (a rotating disk, whose
  // reads all wait for one head); false for solid-state, network and
  // virtual disks (which report turning whatever lies behind them), or when
  // it cannot be told.
  virtual bool StorageTurns(const char* path) = 0;
  // A hint that file is to be read from start to end: the system may read
  // further ahead of each read. Nothing fails for want of it.
  virtual void AdviseSequential(const FileHandle& file) = 0;
  // A hint that [offset, offset + length) of file is to be read soon: the
  // system may start reading it now, while other work goes on. Nothing fails
  // for want of it.
  virtual void AdviseReadSoon(const FileHandle& file, uint64_t offset, uint64_t length) = 0;
  // True when no user but the system's administrator (root on POSIX) can
  // unlink the recorded file or rename it away: reached from the root one
  // name at a time without following a symbolic link, every directory on
  // its path belongs to root and is writable by nobody else (group or
  // others), or is sticky with its entry on the path root's; and the file
  // is still the one recorded (identity). False on Win32, which has no such
  // owner, and when it cannot be told.
  virtual bool OnlyAdministratorCanRemove(const RecordedFile& file) = 0;

  // Reads up to size bytes; the count is less only at the end of the file.
  // Interrupted and partial reads are continued.
  virtual Result<size_t> Read(const FileHandle& file, void* buffer, size_t size) = 0;
  // The same at an absolute offset, leaving the file position unchanged.
  virtual Result<size_t> ReadAt(const FileHandle& file, void* buffer, size_t size,
                                uint64_t offset) = 0;
  // Reads the size bytes at offset that should end the file, into a buffer
  // of size + 1 bytes, and tells whether the file goes on past them.
  // Usually one call.
  virtual Result<EndRead> ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                                    uint64_t offset) = 0;
  // Writes all bytes (CR LF for LF on a text-mode handle); a write that
  // fell short fails.
  virtual Status Write(const FileHandle& file, const void* data, size_t size) = 0;
  // Deletes a file (never a directory) by name.
  virtual Status Delete(const char* path) = 0;
  // Whether something (a file, a directory, a symbolic link, dangling or
  // not) has the name path; its last name is not followed. A failure when
  // that cannot be told (a directory on the way cannot be searched).
  virtual Result<bool> PathTaken(const char* path) = 0;

  // Creates the file that will become path, under a temporary name beside
  // it: path's directory, path's last name, ".~" and the first number from
  // 1 up that is free. Created exclusively, owner-only, never through a
  // symbolic link, in text mode. Fails (kExists) when anything is at path
  // already, a symbolic link included, and on POSIX when someone else could
  // swap the file: every directory from the root down to path's own must
  // belong to the caller or root and not be writable by others unless
  // sticky, and a symbolic link on the way is followed only when the caller
  // or root owns it (its target checked the same way). The directory stays
  // held for RenameBeside and DeleteBeside. tempName is stored also on
  // failure when one could be formed.
  virtual Result<BesideFile> CreateBeside(const char* path, std::string* tempName) = 0;
  // Gives the file tempName from CreateBeside the name path, in the
  // directory dir held since, unless something is at path already: that is
  // never replaced (tempName is left as it was).
  virtual Status RenameBeside(const FileHandle& dir, const char* tempName, const char* path) = 0;
  // Deletes the file tempName from CreateBeside in the directory dir.
  virtual Status DeleteBeside(const FileHandle& dir, const char* tempName) = 0;
  // Gives the file at from the name to, in the same directory, unless
  // something is at to already: that is never replaced (from is left as it
  // was).
  virtual Status RenameNoReplace(const char* from, const char* to) = 0;
  // Deletes a file named in a delete list, reached one name at a time on
  // held directories and removed from the last one: a directory or a
  // read-only file is refused. On POSIX a symbolic link is removed itself;
  // among the directories of path one is followed only when the caller or
  // root owns it (each link of a chain), and no step is taken from a
  // directory that another user can change into a directory or link that
  // user could have put there (kUnsafe, the message saying which). On Win32
  // a name is reached exactly as written (no trailing dot or blank taken
  // off), and a name that passes through a reparse point (a symbolic link,
  // a junction, a mount point), or is one, is refused. kNotFound: nothing
  // by that name (a file already gone); the message is the reason.
  virtual Status DeleteListed(const char* path) = 0;
  // What DeleteListed would do with path, deleting nothing: ok when it would
  // delete the file (as far as can be told beforehand: the way, the kind of
  // file, read-only, and on POSIX the right to change its directory), else
  // the Status DeleteListed would give.
  virtual Status CheckListed(const char* path) = 0;

  // -------------------------------------------------------------------------
  // Reclaiming the space of copies.

  // Makes the name of copy a hard link of kept, when both are still the
  // files recorded (checked on the open files and on the copy's directory,
  // held; no symbolic link is followed), alike in owner, group, mode, ACLs,
  // extended attributes and file capabilities (Win32: owner, security,
  // attributes and named streams), and the copy has no other name. On POSIX
  // the directories on both paths, up to the root of their file system,
  // must guard them alike (owner, group, search, write and sticky bits,
  // ACL entries), else kOtherReach. Both files are held against writers (a
  // read lease on POSIX) from the last check before the change to the check
  // after it; where the file system keeps times coarser than a microsecond,
  // their bytes are compared again under it. A link to kept is made under a
  // temporary name in the copy's directory and exchanged with the copy's
  // name in one step; then both files are checked again (identity, size,
  // modification time, access, the hold) and any change puts the copy back.
  // The one exception: the kept file opened for writing after the exchange
  // (by the copy's name, which reached it then) while the copy is still as
  // recorded: the copy's own file takes the kept file's name instead, so
  // that the writer's bytes land at the name it opened and the kept name
  // keeps its bytes (kInUse, keptIdentity). Every other result leaves both
  // files as they were, the temporary name removed (or named in
  // leftBehind). freed: what the file system got back once the copy's last
  // name went: its extents held alone by the extent map, or where it keeps
  // them encoded (compressed), its used space before and after. gate (when
  // set) is asked between the checks and the change, and once the names
  // are exchanged.
  virtual ReplaceOutcome LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                                  const ReplaceGate& gate) = 0;
  // Has the file system share kept's extents with copy, when both are
  // still the files recorded: the file system compares the bytes itself,
  // range by range, under its lock, and shares a range only when the two
  // are equal, so a copy written meanwhile keeps its own bytes (kChanged,
  // or kPartlyShared past the first range). Paths, inodes, owners, modes
  // and times stay as they were. kCannotShare at the first range when the
  // file system cannot do it at all: nothing changed then; kCannotShareFile
  // when only this pair cannot (no copy-on-write, data stored inline).
  // Subvolumes of one btrfs file system count as one file system. freed:
  // the copy's unshared extent bytes before less those after (extent maps),
  // or where it keeps them encoded, the file system's used space before
  // less that after.
  virtual ReplaceOutcome ShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                                      const ReplaceGate& gate) = 0;

  // -------------------------------------------------------------------------
  // Delete lists: a buffered byte stream over a file opened read-only with
  // every kind of sharing.

  // Fails when the file is missing, a directory or unreadable, and on POSIX
  // when someone else could have made or changed it: every directory from
  // the root to the list (the current directory's own for a relative name)
  // must be the caller's or root's and not writable by others unless
  // sticky, a symbolic link on the way is followed only when it is the
  // caller's or root's (its target checked the same way) (else kUnsafe),
  // and the list must be the caller's or root's and not writable by group
  // or others (else kUnsafeFile). A pipe or a character device that the
  // process holds (/dev/stdin, a shell's <(...)) is taken as it is.
  virtual Result<FileHandle> OpenList(const char* path) = 0;
  // Standard input as a delete list, as OpenList takes it (on POSIX the
  // list it leads to, checked as /dev/stdin is).
  virtual Result<FileHandle> OpenStdInList() = 0;
  // The raw bytes 0..255 (no text-mode translation: the caller does that),
  // kListEnd at the end (and for a handle that is no list), or kListFailed
  // once a read has failed.
  virtual int ListGetByte(FileHandle& list) = 0;
  // Why the list's read failed; ok while none has.
  virtual Status ListFailure(const FileHandle& list) = 0;

  // -------------------------------------------------------------------------
  // Directories.

  // Opens the directory name for enumeration, relative to parent (a handle
  // from OpenDir) or, when parent is not open, to the current directory. A
  // symbolic link is never followed (on Win32 no reparse point: symbolic
  // link, junction, mount point). Fills *identity (when given) with the
  // directory's own device and inode. kWantOfHandles when the process or
  // the system has too many files open.
  virtual Result<FileHandle> OpenDir(const FileHandle& parent, const char* name,
                                     FileIdentity* identity) = 0;
  // The next entry, "." and ".." included: true with *entry filled, false
  // at the end. Costs at most one metadata call per entry.
  virtual Result<bool> DirNext(FileHandle& dir, DirEntry* entry) = 0;

  // The identities of the current directory and of the directories above
  // it, the current one first (DirChain). A failure when the current
  // directory itself cannot be reached.
  virtual Result<DirChain> CurrentDirChain() = 0;
  // Every overlay mounted (POSIX: /proc/self/mountinfo; a mount of one of
  // its directories elsewhere is one more), resolved where it can be (see
  // OverlayMount). None on Win32; kFailed when the table cannot be read.
  virtual Result<std::vector<OverlayMount>> ReadOverlayMounts() = 0;
  // Whether the open directory dir (from OpenDir) lies on a file system
  // that can show another's files, and which (POSIX: statfs's f_type);
  // kNone on Win32.
  virtual Result<ViewKind> ViewKindOf(const FileHandle& dir) = 0;
  // The identities of the directories that show the files of dir (a whole
  // physical path, of identity dirIdentity) or of a directory below it under
  // another name, whose root no climb by ".." from inside it ever leads to
  // dir: mounts of it or of one of its subdirectories (matched by the
  // file system and the directory each mount shows, so a btrfs subvolume's
  // own device number does not hide them) and, when dir lies on a resolved
  // overlay, the same directory in each of its layers (POSIX: from
  // /proc/self/mountinfo). None on Win32; a failure when the table or dir
  // cannot be read.
  virtual Result<std::vector<FileIdentity>> MountedWithin(const std::string& dir,
                                                          const FileIdentity& dirIdentity) = 0;

  // The current directory as a whole path.
  virtual Result<std::string> CurrentDir() = 0;
  virtual Status ChangeDir(const char* path) = 0;
  // A handle that remembers the current directory, to come back to it with
  // RestoreCurrentDir (also when its path is very long).
  virtual Result<FileHandle> SaveCurrentDir() = 0;
  virtual Status RestoreCurrentDir(const FileHandle& saved) = 0;
  // Drives: 1 for A, 2 for B, ...; 0 when the platform has none (POSIX),
  // where ChangeDrive always fails.
  virtual int CurrentDrive() = 0;
  virtual Status ChangeDrive(int drive) = 0;
};

// A Platform that hands every call to another one, for a layer that
// changes a few of them (the fault-injecting layer of the tests). A handle
// the inner platform opens is taken over, so that its close comes here too.
class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(std::unique_ptr<Platform> inner) : Inner(std::move(inner)) {}

  Status Close(FileHandle& handle) override {
    if (!handle.IsOpen()) return Status::Ok();
    handle.SetOwner(Inner.get());
    return Inner->Close(handle);
  }
  Result<FileHandle> OpenAppendText(const char* path) override {
    return Adopt(Inner->OpenAppendText(path));
  }
  Result<FileHandle> OpenRead(const char* path) override { return Adopt(Inner->OpenRead(path)); }
  Result<FileHandle> CreateTemp(const char* dir, const char* prefix, std::string* name) override {
    return Adopt(Inner->CreateTemp(dir, prefix, name));
  }
  Result<FileHandle> OpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                                  const FileTimes& times) override {
    return Adopt(Inner->OpenRecorded(path, identity, size, times));
  }
  Result<FileHandle> OpenHeldDir(const char* path) override {
    return Adopt(Inner->OpenHeldDir(path));
  }
  Result<FileHandle> OpenRecordedAt(const FileHandle& dir, const char* path, size_t nameAt,
                                    const FileIdentity& identity, uint64_t size,
                                    const FileTimes& times) override {
    return Adopt(Inner->OpenRecordedAt(dir, path, nameAt, identity, size, times));
  }
  bool Unchanged(const FileHandle& file, uint64_t size, const FileTimes& times) override {
    return Inner->Unchanged(file, size, times);
  }
  Status CheckSettled(const RecordedFile& file) override { return Inner->CheckSettled(file); }
  Status CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) override {
    return Inner->CheckSettledBeside(copy, kept);
  }
  Result<uint64_t> EndOffset(const FileHandle& file) override { return Inner->EndOffset(file); }
  Status Truncate(const FileHandle& file, uint64_t size) override {
    return Inner->Truncate(file, size);
  }
  bool StorageTurns(const char* path) override { return Inner->StorageTurns(path); }
  void AdviseSequential(const FileHandle& file) override { Inner->AdviseSequential(file); }
  void AdviseReadSoon(const FileHandle& file, uint64_t offset, uint64_t length) override {
    Inner->AdviseReadSoon(file, offset, length);
  }
  bool OnlyAdministratorCanRemove(const RecordedFile& file) override {
    return Inner->OnlyAdministratorCanRemove(file);
  }
  Result<size_t> Read(const FileHandle& file, void* buffer, size_t size) override {
    return Inner->Read(file, buffer, size);
  }
  Result<size_t> ReadAt(const FileHandle& file, void* buffer, size_t size,
                        uint64_t offset) override {
    return Inner->ReadAt(file, buffer, size, offset);
  }
  Result<EndRead> ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                            uint64_t offset) override {
    return Inner->ReadEndAt(file, buffer, size, offset);
  }
  Status Write(const FileHandle& file, const void* data, size_t size) override {
    return Inner->Write(file, data, size);
  }
  Status Delete(const char* path) override { return Inner->Delete(path); }
  Result<bool> PathTaken(const char* path) override { return Inner->PathTaken(path); }
  Result<BesideFile> CreateBeside(const char* path, std::string* tempName) override {
    Result<BesideFile> made = Inner->CreateBeside(path, tempName);
    if (made.ok()) {
      made->file.SetOwner(this);
      if (made->dir.IsOpen()) made->dir.SetOwner(this);
    }
    return made;
  }
  Status RenameBeside(const FileHandle& dir, const char* tempName, const char* path) override {
    return Inner->RenameBeside(dir, tempName, path);
  }
  Status DeleteBeside(const FileHandle& dir, const char* tempName) override {
    return Inner->DeleteBeside(dir, tempName);
  }
  Status RenameNoReplace(const char* from, const char* to) override {
    return Inner->RenameNoReplace(from, to);
  }
  Status DeleteListed(const char* path) override { return Inner->DeleteListed(path); }
  Status CheckListed(const char* path) override { return Inner->CheckListed(path); }
  ReplaceOutcome LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                          const ReplaceGate& gate) override {
    return Inner->LinkOver(kept, copy, gate);
  }
  ReplaceOutcome ShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                              const ReplaceGate& gate) override {
    return Inner->ShareExtents(kept, copy, gate);
  }
  Result<FileHandle> OpenList(const char* path) override { return Adopt(Inner->OpenList(path)); }
  Result<FileHandle> OpenStdInList() override { return Adopt(Inner->OpenStdInList()); }
  int ListGetByte(FileHandle& list) override { return Inner->ListGetByte(list); }
  Status ListFailure(const FileHandle& list) override { return Inner->ListFailure(list); }
  Result<FileHandle> OpenDir(const FileHandle& parent, const char* name,
                             FileIdentity* identity) override {
    return Adopt(Inner->OpenDir(parent, name, identity));
  }
  Result<bool> DirNext(FileHandle& dir, DirEntry* entry) override {
    return Inner->DirNext(dir, entry);
  }
  Result<DirChain> CurrentDirChain() override { return Inner->CurrentDirChain(); }
  Result<std::vector<OverlayMount>> ReadOverlayMounts() override {
    return Inner->ReadOverlayMounts();
  }
  Result<ViewKind> ViewKindOf(const FileHandle& dir) override { return Inner->ViewKindOf(dir); }
  Result<std::vector<FileIdentity>> MountedWithin(const std::string& dir,
                                                  const FileIdentity& dirIdentity) override {
    return Inner->MountedWithin(dir, dirIdentity);
  }
  Result<std::string> CurrentDir() override { return Inner->CurrentDir(); }
  Status ChangeDir(const char* path) override { return Inner->ChangeDir(path); }
  Result<FileHandle> SaveCurrentDir() override { return Adopt(Inner->SaveCurrentDir()); }
  Status RestoreCurrentDir(const FileHandle& saved) override {
    return Inner->RestoreCurrentDir(saved);
  }
  int CurrentDrive() override { return Inner->CurrentDrive(); }
  Status ChangeDrive(int drive) override { return Inner->ChangeDrive(drive); }

 protected:
  Platform& inner() { return *Inner; }
  // A handle of the inner platform, now closed through this one.
  Result<FileHandle> Adopt(Result<FileHandle> opened) {
    if (opened.ok()) opened->SetOwner(this);
    return opened;
  }

 private:
  std::unique_ptr<Platform> Inner;
};

// The platform this program was linked with: the system's own, or in the
// test-only faulty builds the system's wrapped by the fault-injecting
// layer. main() makes it once and hands it down.
std::unique_ptr<Platform> NewSystemPlatform();
