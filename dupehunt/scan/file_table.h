// The table of found files.
//
// A file's index is its position in the order in which it was found. Its
// size and the offset of its record stay in memory (12.3 bytes a file: the
// size, the offset as 4 bytes from the first record of its block of 64
// files, a protected bit), in arrays that grow as the walk finds files;
// its path and identity
// live in the temporary file as a record: device (8 bytes), inode (8 bytes),
// the modification and status-change times as the walk saw them (seconds, 8
// bytes each, then nanoseconds, 4 bytes each), the path, a NUL. A record
// ends where the next one begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/status.h"

// The most files a run's table takes, unless its options say fewer: every
// index below kNoLink of the search. The table stops short of it when its
// memory cannot grow.
constexpr uint32_t kMaxFiles = UINT32_MAX - 1;
// The files the table has room for before it first grows.
constexpr uint32_t kInitialFiles = 64 * 1024;

// Bytes of the temporary file kept by one reader of records, so that the
// records of neighbouring files cost one read between them. Each thread
// that reads records has its own.
struct RecordWindow {
  static constexpr size_t kBytes = 32 * 1024;
  unsigned char bytes[kBytes];
  uint64_t start = 0;
  size_t length = 0;
};

// The files of one run: sizes and record offsets in memory, the records in
// the temporary file (written through a buffer), and the directories and
// linked files walked, so that each is taken once.
class FileTable {
 public:
  // The table's files (the temporary file, and what the walk and the
  // search open) are reached through platform. It takes at most maxFiles
  // files, room for initialFiles made first and doubled as it fills.
  FileTable(Platform& platform, uint32_t maxFiles = kMaxFiles,
            uint32_t initialFiles = kInitialFiles)
      : ThePlatform(platform),
        MaxFiles(maxFiles),
        InitialFiles(initialFiles < maxFiles ? initialFiles : maxFiles) {}
  // Frees the memory and closes and deletes the temporary file.
  ~FileTable();
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // Obtains the first room of the size and record-offset arrays; kNoMemory
  // when memory is short.
  Status Allocate();
  // Creates the temporary file (OpenTempFile, programDir the program's own
  // directory); kFailed when it could not be made, kNoMemory when memory is
  // short for its name. TempName() is what was
  // tried, when a name was formed.
  Status CreateTempFile(const std::string& programDir);
  // Writes the records to handle instead, which stays the caller's.
  void UseTempHandle(const FileHandle& handle);
  // Closes and deletes the temporary file (the run's end, or a fatal exit).
  void RemoveTempFile();
  const char* TempName() const { return TempFileName; }
  // The platform the table's files are reached through.
  Platform& GetPlatform() const { return ThePlatform; }

  uint32_t Count() const { return FileCount; }
  uint64_t Size(uint32_t index) const { return Sizes[index]; }
  // The sizes as the walk saw them, Count() entries.
  const uint64_t* SizeArray() const { return Sizes; }
  // Test seam: the size recorded for index.
  void SetSize(uint32_t index, uint64_t size) { Sizes[index] = size; }

  // Appends one file found in directory dir; protectedFile: it lies below a
  // directory that /K= protects; view: the view it was seen through
  // (FileSystemViews in walk.h; 0: none to tell apart). kFull when the table is
  // full: it holds maxFiles, or its memory cannot grow, or a record lies too
  // far from the first of its block (the record is written, the file is not
  // counted; the message says how many were), kFailed once a record could not be
  // written (every later call returns the same failure), kNoMemory when a
  // record too long for the write buffer finds no memory: the walk stops and
  // the run ends with a fatal error.
  Status Add(const char* dir, const DirEntry& entry, bool protectedFile = false, uint32_t view = 0);
  // Whether file index was found below a protected directory.
  bool Protected(uint32_t index) const {
    return (ProtectedBits[index / 8] >> (index % 8) & 1) != 0;
  }
  // The view file index was added with.
  uint32_t View(uint32_t index) const;
  // Writes buffered records to the temporary file; kFailed when it cannot,
  // or when a record could not be written before.
  Status Flush();

  // Reads record index back: its path, identity and (unless times is
  // nullptr) times. kFailed when it cannot be read back whole (no such
  // record, or the temporary file failed: the run ends with a fatal error).
  // Once the table is flushed and no longer grows
  // (the search), any thread may call it, each with a window of its own.
  Status ReadRecord(uint32_t index, std::string* path, FileIdentity* identity,
                    FileTimes* times = nullptr) const;
  Status ReadRecord(uint32_t index, RecordWindow* window, std::string* path, FileIdentity* identity,
                    FileTimes* times = nullptr) const;
  // Reads file index back whole, as the search and the outputs take it: its
  // record (through window; read alone when window is nullptr) and what the
  // table keeps in memory (size, protected bit, view). Fails as ReadRecord.
  Status ReadFile(uint32_t index, RecordWindow* window, RecordedFile* file) const;

  // The failure of a table whose temporary file could not be written or
  // read back (kFailed).
  static Status TempFileFailed();

  // The walk's memory of what it has taken: false when the directory (or
  // the file of several links) was taken already, true when it is new;
  // kNoMemory when it cannot be remembered.
  Result<bool> TakeDirectory(const FileIdentity& identity) { return Take(&Directories, identity); }
  Result<bool> TakeLinkedFile(const FileIdentity& identity) { return Take(&LinkedFiles, identity); }

 private:
  using IdentitySet = std::unordered_set<FileIdentity, FileIdentityHash>;

  void WriteDirect(const unsigned char* record, size_t size);
  // Makes room for at least one more file; false when it cannot.
  bool Grow();
  // Where record index begins in the temporary file.
  uint64_t Offset(uint32_t index) const {
    return BlockOffsets[index / kBlockFiles] + RecordDeltas[index];
  }
  static Result<bool> Take(IdentitySet* set, const FileIdentity& identity);
  // Why the table takes no more files, once it does not: kFull, kFailed.
  Status Failure() const;

  // A record's offset is kept as the distance from the first record of its
  // block of kBlockFiles files, whose own offset is kept once.
  static constexpr uint32_t kBlockFiles = 64;

  Platform& ThePlatform;
  const uint32_t MaxFiles;
  const uint32_t InitialFiles;
  uint32_t Capacity = 0;                   // the entries the arrays have room for
  uint64_t* Sizes = nullptr;               // Capacity entries
  uint32_t* RecordDeltas = nullptr;        // Capacity entries
  uint64_t* BlockOffsets = nullptr;        // one per kBlockFiles entries
  unsigned char* ProtectedBits = nullptr;  // a bit per entry, in memory only
  // Where the views change: the first index of each run of files of one
  // view, and that view; none while every file is of view 0. A walk goes
  // depth first, so the files below a mount are one run.
  std::vector<std::pair<uint32_t, uint32_t>> ViewRuns;
  uint32_t FileCount = 0;

  FileHandle OwnTempFile;                       // the temporary file, when the table made it
  const FileHandle* TempHandle = &OwnTempFile;  // where the records go
  bool OwnsTempFile = false;
  char* TempFileName = nullptr;  // malloc'd

  // Records not yet written to the temporary file. They always belong at
  // FlushedOffset; EndOffset is where the next record goes.
  unsigned char* WriteBuffer = nullptr;
  bool WriteBufferTried = false;
  size_t WriteBufferCapacity = 0;
  size_t WriteBufferUsed = 0;
  uint64_t FlushedOffset = 0;
  uint64_t EndOffset = 0;
  bool WriteFailure = false;
  bool TableFull = false;

  IdentitySet Directories;  // walked in this run
  IdentitySet LinkedFiles;  // of more than one link, recorded
};
