// The table of found files: sizes and record offsets in memory, one record
// per file in the temporary file; and the directory walk that fills it.
#include "dupehunt/file_table.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dupehunt/progress.h"
#include "dupehunt/run.h"
#include "library/common.h"
#include "library/output.h"

uint32_t MaxFiles = kMaxFiles;

const char kTempFilePrefix[] = "~ZORB";

namespace {

// Device and inode, little-endian, ahead of the path in every record.
constexpr size_t kIdentityBytes = 16;
constexpr size_t kWriteBufferSize = 1 << 20;

void PutLittleEndian(unsigned char* dest, uint64_t value) {
  for (int i = 0; i < 8; ++i) dest[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittleEndian(const unsigned char* src) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | src[i];
  return value;
}

// Checks a record of size bytes (identity, path, one NUL at its end, none
// before) and takes its identity; false when it is cut or malformed.
bool ParseRecord(const unsigned char* record, size_t size, FileIdentity* identity) {
  if (size < kIdentityBytes + 1) return false;
  const void* nul = std::memchr(record + kIdentityBytes, '\0', size - kIdentityBytes);
  if (nul != record + size - 1) return false;
  identity->device = GetLittleEndian(record);
  identity->inode = GetLittleEndian(record + 8);
  return true;
}

// A separator goes between directory and name unless the directory ends in
// one; an empty directory gets one too.
bool NeedsSeparator(const char* dir, size_t dirLength) {
  return dirLength == 0 || dir[dirLength - 1] != kPathSeparator;
}

void AppendName(std::string* path, const std::string& name) {
  if (NeedsSeparator(path->c_str(), path->size())) path->push_back(kPathSeparator);
  path->append(name);
}

bool IsAbsolutePath(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == kPathSeparator) return true;
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// The directory for the temporary file: TEMP, TMP, or the program's own
// directory; empty when the program's path names none, which leaves the
// choice to the platform. A relative directory is made absolute, so that the
// name stays valid (for the signal clean-up too) while a start path is the
// current directory.
std::string ChooseTempDir() {
  std::string dir;
  const bool named = (GetEnvironment("TEMP", &dir) && !dir.empty()) ||
                     (GetEnvironment("TMP", &dir) && !dir.empty());
  if (!named && ArgVector != nullptr && ArgVector[0] != nullptr) {
    char* programDir = static_cast<char*>(std::malloc(std::strlen(ArgVector[0]) + 1));
    if (programDir != nullptr) {
      dir = GetFileDir(ArgVector[0], programDir);
      std::free(programDir);
    }
  }
  if (!dir.empty()) MakeAbsolute(&dir);
  return dir;
}

// One walk: the table it fills, what it leaves out, its progress.
struct Walk {
  FileTable* table;
  const WalkOptions& options;
  RunProgress* progress;

  bool Stopped() const { return progress->Aborted() || table->WriteFailed(); }
};

// Shows one warning line: text, then the path with its control bytes escaped,
// then tail.
void Warn(const char* text, const std::string& path, const char* tail = "") {
  Out << text << ShowableText(path.c_str()).c_str() << tail << "\n";
}

// A name that a delete list could not carry whole: a control byte anywhere
// (a line feed would split the line), a blank at the end of a file's name
// (the list trims it, and would name another file), or a name without an
// exact UTF-8 spelling (nothing could reach it again). Warns and returns true
// for such an entry of the directory at path.
bool PassedByName(const std::string& path, const DirEntry& entry) {
  const bool control = HoldsControlByte(entry.name.data(), entry.name.size());
  const bool blank =
      entry.kind == EntryKind::kFile && !entry.name.empty() && entry.name.back() == ' ';
  if (!control && !blank && entry.nameExact) return false;
  std::string full = path;
  AppendName(&full, entry.name);
  Warn("Warning: skipped ", full,
       !entry.nameExact ? ": its name is not valid Unicode"
       : control        ? ": its name holds a control byte"
                        : ": its name ends in a blank");
  return true;
}

// One directory of the walk: its entries, read whole so that its handle can
// be let go while a subdirectory is walked, and how far they are taken.
struct WalkFrame {
  std::vector<DirEntry> entries;
  size_t next = 0;
  FileIdentity identity;
  size_t pathLength = 0;  // of the directory's path
  int handle = -1;        // kept open while a subdirectory is walked, near the top
};

// Directories this near the top keep their handles while their
// subdirectories are walked, so the walk goes back to them without a "..";
// deeper ones let theirs go. So a walk holds at most this many handles, and
// the common shallow trees pay no climbing.
constexpr size_t kHeldLevels = 48;

bool Excluded(const WalkOptions& options, const std::string& name) {
  for (const std::string& pattern : options.excludedNames)
    if (NameMatchesPattern(pattern.c_str(), name.c_str())) return true;
  return false;
}

// Reads every entry of the open directory dir, whose path is path, that the
// walk takes.
void ReadEntries(int dir, const std::string& path, const WalkOptions& options,
                 std::vector<DirEntry>* entries) {
  DirEntry entry;
  int more;
  while ((more = DirNext(dir, &entry)) == 1) {
    if (entry.kind == EntryKind::kOther) continue;
    if (entry.kind == EntryKind::kDirectory && (entry.name.empty() || entry.name[0] == '.')) {
      continue;
    }
    if (Excluded(options, entry.name)) continue;
    entries->push_back(entry);
  }
  if (more < 0) Warn("Warning: unable to read the whole directory ", path);
}

// Records every file below the open directory dir (identity, path *path)
// and walks its subdirectories depth first: a subdirectory is walked when it
// is met, before the entries after it. The walk keeps its own stack, not the
// machine's; below kHeldLevels it holds one directory handle at a time and
// climbs back by "..", checked against the identity it left. Takes over dir.
void WalkTree(const Walk& walk, int dir, const FileIdentity& identity, std::string* path) {
  const WalkOptions& options = walk.options;
  std::vector<WalkFrame> stack(1);
  stack.back().identity = identity;
  stack.back().pathLength = path->size();
  ReadEntries(dir, *path, options, &stack.back().entries);
  int current = dir;
  while (current >= 0 && !walk.Stopped()) {
    WalkFrame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      if (stack.empty()) break;
      path->resize(stack.back().pathLength);
      if (stack.back().handle >= 0) {
        DirClose(current);
        current = stack.back().handle;
        stack.back().handle = -1;
        continue;
      }
      FileIdentity parentIdentity;
      int parent = DirOpen(current, "..", &parentIdentity);
      DirClose(current);
      current = parent;
      if (parent >= 0 && !(parentIdentity == stack.back().identity)) {
        DirClose(parent);
        current = -1;
      }
      if (current < 0)
        Warn("Warning: unable to return to the directory ", *path,
             "; the rest of its tree is not walked");
      continue;
    }
    const DirEntry& entry = top.entries[top.next++];
    if (PassedByName(*path, entry)) continue;
    if (entry.kind == EntryKind::kFile) {
      if (entry.links > 1 && !walk.table->TakeLinkedFile(entry.identity)) continue;
      walk.table->Add(path->c_str(), entry);
      continue;
    }
    FileIdentity childIdentity;
    int child = DirOpen(current, entry.name.c_str(), &childIdentity);
    if (child < 0) {
      std::string full = *path;
      AppendName(&full, entry.name);
      Warn("Warning: unable to open the directory ", full);
      continue;
    }
    if (!walk.table->TakeDirectory(childIdentity)) {
      DirClose(child);
      continue;
    }
    AppendName(path, entry.name);
    if (stack.size() <= kHeldLevels) {
      top.handle = current;
    } else {
      DirClose(current);
    }
    current = child;
    if (!walk.progress->BeginDirectory()) break;
    WalkFrame frame;
    frame.identity = childIdentity;
    frame.pathLength = path->size();
    ReadEntries(child, *path, options, &frame.entries);
    stack.push_back(std::move(frame));
  }
  if (current >= 0) DirClose(current);
  for (const WalkFrame& frame : stack)
    if (frame.handle >= 0) DirClose(frame.handle);
}

}  // namespace

int OpenTempFile(char** name) {
  std::string made;
  int handle = FileCreateTemp(ChooseTempDir().c_str(), kTempFilePrefix, &made);
  *name = nullptr;
  if (made.empty()) return handle;
  *name = static_cast<char*>(std::malloc(made.size() + 1));
  if (*name == nullptr) {
    // Without its name the file could not be deleted at the end of the run.
    if (handle >= 0) {
      FileClose(handle);
      FileDelete(made.c_str());
    }
    return -1;
  }
  std::memcpy(*name, made.c_str(), made.size() + 1);
  return handle;
}

void ScanDirectory(FileTable* table, const WalkOptions& options, RunProgress* progress) {
  const Walk walk{table, options, progress};
  if (walk.Stopped()) return;
  if (!progress->BeginDirectory()) return;
  std::string path;
  if (!GetCurrentDir(&path)) {
    Out << "Warning: unable to read the current directory\n";
    return;
  }
  if (HoldsControlByte(path.data(), path.size())) {
    Warn("Warning: skipped ", path, ": its name holds a control byte");
    return;
  }
  FileIdentity identity;
  int dir = DirOpen(kCurrentDir, ".", &identity);
  if (dir < 0) {
    Warn("Warning: unable to open the directory ", path);
    return;
  }
  if (!table->TakeDirectory(identity)) {
    DirClose(dir);
    return;
  }
  WalkTree(walk, dir, identity, &path);
}

bool MakeAbsolute(std::string* path) {
  if (IsAbsolutePath(*path)) return true;
  std::string whole;
  if (!GetCurrentDir(&whole)) return false;
  AppendName(&whole, *path);
  path->swap(whole);
  return true;
}

FileTable::~FileTable() {
  RemoveTempFile();
  std::free(Sizes);
  std::free(RecordOffsets);
  std::free(WriteBuffer);
}

bool FileTable::Allocate() {
  constexpr int kBlocks = 2;
  const size_t bytes = static_cast<size_t>(Capacity) * sizeof(uint64_t);
  return AllocBlocks(kBlocks, reinterpret_cast<void**>(&Sizes), bytes,
                     reinterpret_cast<void**>(&RecordOffsets), bytes) == kBlocks;
}

bool FileTable::CreateTempFile() {
  RemoveTempFile();
  TempHandle = OpenTempFile(&TempFileName);
  OwnsTempFile = TempHandle >= 0;
  return OwnsTempFile;
}

void FileTable::UseTempHandle(int handle) {
  RemoveTempFile();
  TempHandle = handle;
}

void FileTable::RemoveTempFile() {
  if (OwnsTempFile) {
    FileClose(TempHandle);
    if (TempFileName != nullptr) FileDelete(TempFileName);
  }
  OwnsTempFile = false;
  TempHandle = -1;
  std::free(TempFileName);
  TempFileName = nullptr;
}

// Writes one encoded record to the file, bypassing the buffer (which must be
// empty).
void FileTable::WriteDirect(const unsigned char* record, size_t size) {
  if (FileWrite(TempHandle, record, size) != 0) {
    WriteFailure = true;
    return;
  }
  FlushedOffset += size;
}

void FileTable::Add(const char* dir, const DirEntry& entry) {
  if (WriteFailure) return;
  const size_t dirLength = std::strlen(dir);
  const bool separator = NeedsSeparator(dir, dirLength);
  const size_t size = kIdentityBytes + dirLength + (separator ? 1 : 0) + entry.name.size() + 1;

  if (!WriteBufferTried) {
    // Without a buffer every record is written on its own.
    WriteBufferTried = true;
    WriteBuffer = static_cast<unsigned char*>(std::malloc(kWriteBufferSize));
    WriteBufferCapacity = WriteBuffer != nullptr ? kWriteBufferSize : 0;
  }
  if (WriteBufferUsed + size > WriteBufferCapacity && !Flush()) return;

  unsigned char* record = nullptr;
  const bool direct = size > WriteBufferCapacity;
  if (direct) {
    record = static_cast<unsigned char*>(std::malloc(size));
    if (record == nullptr) {
      WriteFailure = true;
      return;
    }
  } else {
    record = WriteBuffer + WriteBufferUsed;
  }
  unsigned char* p = record;
  PutLittleEndian(p, entry.identity.device);
  PutLittleEndian(p + 8, entry.identity.inode);
  p += kIdentityBytes;
  std::memcpy(p, dir, dirLength);
  p += dirLength;
  if (separator) *p++ = static_cast<unsigned char>(kPathSeparator);
  std::memcpy(p, entry.name.data(), entry.name.size());
  p[entry.name.size()] = '\0';

  const uint64_t offset = EndOffset;
  if (direct) {
    WriteDirect(record, size);
    std::free(record);
    if (WriteFailure) return;
  } else {
    WriteBufferUsed += size;
  }
  EndOffset += size;

  if (FileCount == Capacity) {
    Flush();
    ExitProgram(2, "Fatal error: too many files!\n", static_cast<const char*>(nullptr));
  }
  RecordOffsets[FileCount] = offset;
  Sizes[FileCount] = entry.size;
  ++FileCount;
}

bool FileTable::Flush() {
  if (WriteFailure) return false;
  if (WriteBufferUsed == 0) return true;
  if (FileWrite(TempHandle, WriteBuffer, WriteBufferUsed) != 0) {
    WriteFailure = true;
    return false;
  }
  FlushedOffset += WriteBufferUsed;
  WriteBufferUsed = 0;
  return true;
}

bool FileTable::ReadRecord(uint32_t index, std::string* path, FileIdentity* identity) const {
  if (index >= FileCount) return false;
  const uint64_t start = RecordOffsets[index];
  const uint64_t end = index + 1 < FileCount ? RecordOffsets[index + 1] : EndOffset;
  if (end < start + kIdentityBytes + 1) return false;
  const size_t size = static_cast<size_t>(end - start);
  path->resize(size);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&(*path)[0]);
  if (start >= FlushedOffset) {
    // Still in the write buffer.
    if (end - FlushedOffset > WriteBufferUsed) return false;
    std::memcpy(bytes, WriteBuffer + (start - FlushedOffset), size);
  } else if (FileReadAt(TempHandle, bytes, size, start) != static_cast<long long>(size)) {
    return false;
  }
  if (!ParseRecord(bytes, size, identity)) return false;
  path->erase(0, kIdentityBytes);
  path->pop_back();
  return true;
}

bool FileTable::ReadRecord(uint32_t index, RecordWindow* window, std::string* path,
                           FileIdentity* identity) const {
  // A record that fits the window is read from it, the window moved to it
  // when the record lies outside; the last record and the odd long one are
  // read on their own.
  if (index + 1 < FileCount) {
    const uint64_t start = RecordOffsets[index];
    const uint64_t end = RecordOffsets[index + 1];
    if (end > start + kIdentityBytes && end - start <= RecordWindow::kBytes) {
      if (start < window->start || end > window->start + window->length) {
        const long long got = FileReadAt(TempHandle, window->bytes, RecordWindow::kBytes, start);
        window->start = start;
        window->length = got > 0 ? static_cast<size_t>(got) : 0;
      }
      if (end <= window->start + window->length) {
        const unsigned char* record = window->bytes + (start - window->start);
        const size_t size = static_cast<size_t>(end - start);
        if (ParseRecord(record, size, identity)) {
          path->assign(reinterpret_cast<const char*>(record) + kIdentityBytes,
                       size - kIdentityBytes - 1);
          return true;
        }
      }
    }
  }
  return ReadRecord(index, path, identity);
}
