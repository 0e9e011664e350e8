// The table of found files: sizes and record offsets in memory, one record
// per file in the temporary file; and the directory walk that fills it.
#include "dupehunt/file_table.h"

#include <cctype>
#include <cstdint>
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

// Ahead of the path in every record, little-endian: device and inode, the
// seconds of the modification and status-change times, their nanoseconds.
constexpr size_t kIdentityBytes = 16;
constexpr size_t kTimesBytes = 24;
constexpr size_t kHeaderBytes = kIdentityBytes + kTimesBytes;
constexpr size_t kWriteBufferSize = 1 << 20;

void PutLittleEndian(unsigned char* dest, uint64_t value, int bytes = 8) {
  for (int i = 0; i < bytes; ++i) dest[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittleEndian(const unsigned char* src, int bytes = 8) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | src[i];
  return value;
}

void PutHeader(unsigned char* dest, const DirEntry& entry) {
  PutLittleEndian(dest, entry.identity.device);
  PutLittleEndian(dest + 8, entry.identity.inode);
  PutLittleEndian(dest + 16, static_cast<uint64_t>(entry.times.modifiedSeconds));
  PutLittleEndian(dest + 24, static_cast<uint64_t>(entry.times.changedSeconds));
  PutLittleEndian(dest + 32, entry.times.modifiedNanoseconds, 4);
  PutLittleEndian(dest + 36, entry.times.changedNanoseconds, 4);
}

// Checks a record of size bytes (header, path, one NUL at its end, none
// before) and takes its identity and, unless times is nullptr, its times;
// false when it is cut or malformed.
bool ParseRecord(const unsigned char* record, size_t size, FileIdentity* identity,
                 FileTimes* times) {
  if (size < kHeaderBytes + 1) return false;
  const void* nul = std::memchr(record + kHeaderBytes, '\0', size - kHeaderBytes);
  if (nul != record + size - 1) return false;
  identity->device = GetLittleEndian(record);
  identity->inode = GetLittleEndian(record + 8);
  if (times != nullptr) {
    times->modifiedSeconds = static_cast<int64_t>(GetLittleEndian(record + 16));
    times->changedSeconds = static_cast<int64_t>(GetLittleEndian(record + 24));
    times->modifiedNanoseconds = static_cast<uint32_t>(GetLittleEndian(record + 32, 4));
    times->changedNanoseconds = static_cast<uint32_t>(GetLittleEndian(record + 36, 4));
  }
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

  bool Stopped() const { return progress->Aborted() || table->WriteFailed() || table->Full(); }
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

// One directory of the walk: its entries, read a batch at a time while its
// handle stays open, and how far they are taken.
struct WalkFrame {
  std::vector<DirEntry> entries;
  size_t next = 0;
  FileIdentity identity;
  size_t pathLength = 0;       // of the directory's path
  int handle = -1;             // kept open while a subdirectory is walked, near the top
  bool readAll = false;        // entries holds all that is left of the directory
  bool protectedTree = false;  // the directory or one above it is protected (/K=)
};

// Directories this near the top keep their handles while their
// subdirectories are walked, so the walk goes back to them without a "..";
// deeper ones let theirs go. So a walk holds at most this many handles, and
// the common shallow trees pay no climbing. When the process runs out of
// handles, the walk lets all of them go and climbs by ".." from then on.
constexpr size_t kHeldLevels = 48;

// Entries read from a directory at a time while its handle stays open: a
// directory of a million entries is never held whole. A directory whose
// handle is let go has the rest of its entries read first.
constexpr size_t kEntriesABatch = 1024;

bool Excluded(const WalkOptions& options, const std::string& name) {
  for (const std::string& pattern : options.excludedNames)
    if (NameMatchesPattern(pattern.c_str(), name.c_str())) return true;
  return false;
}

// Whether the walk takes a directory called name (not walked: names
// beginning with a dot, and those /X= leaves out).
bool WalksDirectoryNamed(const WalkOptions& options, const std::string& name) {
  return !name.empty() && name[0] != '.' && !Excluded(options, name);
}

// Reads the entries of the open directory dir, whose path is path, that the
// walk takes, until most are in *entries; true when the directory has no
// more (its end, or an error, with a warning).
bool ReadEntries(int dir, const std::string& path, const WalkOptions& options,
                 std::vector<DirEntry>* entries, size_t most) {
  DirEntry entry;
  int more = 0;
  while (entries->size() < most && (more = DirNext(dir, &entry)) == 1) {
    if (entry.kind == EntryKind::kOther) continue;
    if (entry.kind == EntryKind::kDirectory && !WalksDirectoryNamed(options, entry.name)) continue;
    if (entry.kind == EntryKind::kFile && Excluded(options, entry.name)) continue;
    entries->push_back(entry);
  }
  if (more < 0) Warn("Warning: unable to read the whole directory ", path);
  return more <= 0;
}

bool IsProtectedDir(const WalkOptions& options, const FileIdentity& identity) {
  for (const FileIdentity& dir : options.protectedDirs)
    if (dir == identity) return true;
  return false;
}

const PassedLayer* LayerOf(const WalkOptions& options, const FileIdentity& identity) {
  for (const PassedLayer& layer : options.passedLayers)
    if (layer.identity == identity) return &layer;
  return nullptr;
}

// The walk below one start directory, with its own stack, not the
// machine's.
class TreeWalk {
 public:
  TreeWalk(const Walk& walk, std::string* path) : W(walk), Path(*path) {}

  // Records every file below the open directory dir (identity, path the
  // walk's path) and walks its subdirectories depth first: a subdirectory
  // is walked when it is met, before the entries after it. Below the held
  // levels it holds one directory handle at a time and climbs back by "..",
  // checked against the identity it left. Takes over dir.
  void Run(int dir, const FileIdentity& identity, bool protectedTree);

 private:
  // Opens name below the open directory parent; when handles have run out,
  // lets the held ones go and tries once more.
  int OpenDir(int parent, const char* name, FileIdentity* identity);
  // Lets every held handle go, each directory's remaining entries read
  // first; false when none was held.
  bool ReleaseHeldHandles();
  // Reads what is left of the directory of frame, open as dir.
  void ReadRest(WalkFrame* frame, int dir) {
    if (frame->readAll) return;
    frame->readAll =
        ReadEntries(dir, Path.substr(0, frame->pathLength), W.options, &frame->entries, SIZE_MAX);
  }
  // Goes back from the directory just finished to the frame now on top:
  // false (with a warning) when that cannot be done.
  bool Climb();
  // Takes entry `at` of the top frame, a directory: walks into it unless
  // it is passed by.
  void Enter(size_t at);

  const Walk& W;
  std::string& Path;
  std::vector<WalkFrame> Stack;
  int Current = -1;
  size_t HeldLevels = kHeldLevels;
};

int TreeWalk::OpenDir(int parent, const char* name, FileIdentity* identity) {
  int dir = DirOpen(parent, name, identity);
  if (dir < 0 && FailedForWantOfHandles() && ReleaseHeldHandles())
    dir = DirOpen(parent, name, identity);
  return dir;
}

bool TreeWalk::ReleaseHeldHandles() {
  HeldLevels = 0;
  bool released = false;
  for (WalkFrame& frame : Stack) {
    if (frame.handle < 0) continue;
    ReadRest(&frame, frame.handle);
    DirClose(frame.handle);
    frame.handle = -1;
    released = true;
  }
  return released;
}

bool TreeWalk::Climb() {
  WalkFrame& parentFrame = Stack.back();
  Path.resize(parentFrame.pathLength);
  if (parentFrame.handle >= 0) {
    DirClose(Current);
    Current = parentFrame.handle;
    parentFrame.handle = -1;
    return true;
  }
  FileIdentity parentIdentity;
  int parent = OpenDir(Current, "..", &parentIdentity);
  DirClose(Current);
  Current = parent;
  if (parent >= 0 && !(parentIdentity == parentFrame.identity)) {
    DirClose(parent);
    Current = -1;
  }
  if (Current >= 0) return true;
  Warn("Warning: unable to return to the directory ", Path, "; the rest of its tree is not walked");
  return false;
}

void TreeWalk::Enter(size_t at) {
  const std::string name = Stack.back().entries[at].name;
  FileIdentity childIdentity;
  int child = OpenDir(Current, name.c_str(), &childIdentity);
  if (child < 0) {
    std::string full = Path;
    AppendName(&full, name);
    Warn("Warning: unable to open the directory ", full);
    return;
  }
  if (const PassedLayer* layer = LayerOf(W.options, childIdentity)) {
    DirClose(child);
    // Warned about once, however often it is reached.
    if (!W.table->TakeDirectory(childIdentity)) return;
    std::string full = Path;
    AppendName(&full, name);
    Warn("Warning: skipped ", full,
         (": a layer of the overlay " + ShowableText(layer->overlay.c_str())).c_str());
    return;
  }
  if (!W.table->TakeDirectory(childIdentity)) {
    DirClose(child);
    return;
  }
  AppendName(&Path, name);
  WalkFrame& top = Stack.back();
  const bool protectedTree = top.protectedTree || IsProtectedDir(W.options, childIdentity);
  if (Stack.size() <= HeldLevels) {
    top.handle = Current;
  } else {
    ReadRest(&top, Current);
    DirClose(Current);
  }
  Current = child;
  if (!W.progress->BeginDirectory()) return;
  WalkFrame frame;
  frame.identity = childIdentity;
  frame.pathLength = Path.size();
  frame.protectedTree = protectedTree;
  frame.readAll = ReadEntries(child, Path, W.options, &frame.entries, kEntriesABatch);
  Stack.push_back(std::move(frame));
}

void TreeWalk::Run(int dir, const FileIdentity& identity, bool protectedTree) {
  Stack.resize(1);
  Stack.back().identity = identity;
  Stack.back().pathLength = Path.size();
  Stack.back().protectedTree = protectedTree;
  Stack.back().readAll = ReadEntries(dir, Path, W.options, &Stack.back().entries, kEntriesABatch);
  Current = dir;
  while (Current >= 0 && !W.Stopped()) {
    WalkFrame& top = Stack.back();
    if (top.next == top.entries.size() && !top.readAll) {
      top.entries.clear();
      top.next = 0;
      top.readAll = ReadEntries(Current, Path, W.options, &top.entries, kEntriesABatch);
      continue;
    }
    if (top.next == top.entries.size()) {
      Stack.pop_back();
      if (Stack.empty() || !Climb()) break;
      continue;
    }
    const size_t at = top.next++;
    const DirEntry& entry = top.entries[at];
    if (PassedByName(Path, entry)) continue;
    if (entry.kind == EntryKind::kFile) {
      if (entry.links > 1 && !W.table->TakeLinkedFile(entry.identity)) continue;
      W.table->Add(Path.c_str(), entry, top.protectedTree);
      continue;
    }
    // ESC at the directory entered ends the loop before any of it is read.
    Enter(at);
  }
  if (Current >= 0) DirClose(Current);
  for (const WalkFrame& frame : Stack)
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
  // The directory and those above it: a start path may lie below a
  // protected directory or in a layer of an overlay.
  bool protectedTree = false;
  if (!options.protectedDirs.empty() || !options.passedLayers.empty()) {
    bool whole = false;
    const std::vector<FileIdentity> chain = CurrentDirChain(&whole);
    for (const FileIdentity& above : chain) {
      protectedTree = protectedTree || IsProtectedDir(options, above);
      if (const PassedLayer* layer = LayerOf(options, above)) {
        DirClose(dir);
        Warn("Warning: skipped ", path,
             (std::string(above == identity ? ": a layer" : ": inside a layer") +
              " of the overlay " + ShowableText(layer->overlay.c_str()))
                 .c_str());
        return;
      }
    }
    // Where the identities above cannot all be seen, the paths say more.
    for (const std::string& dirPath : options.protectedPaths)
      protectedTree = protectedTree || (!whole && PathWithin(path, dirPath));
  }
  if (!table->TakeDirectory(identity)) {
    DirClose(dir);
    return;
  }
  TreeWalk(walk, &path).Run(dir, identity, protectedTree);
}

void PassLayersOfOverlaysReached(const std::vector<OverlayMount>& mounts,
                                 const std::vector<std::string>& starts, WalkOptions* options) {
  for (const OverlayMount& mount : mounts) {
    bool reached = false;
    for (const std::string& start : starts) {
      if (PathWithin(start, mount.mountPoint)) reached = true;
      if (!PathWithin(mount.mountPoint, start)) continue;
      // Reached unless a directory on the way is one the walk passes by.
      bool walked = true;
      size_t at = start.size();
      while (walked && at < mount.mountPoint.size()) {
        while (at < mount.mountPoint.size() && mount.mountPoint[at] == kPathSeparator) ++at;
        size_t end = mount.mountPoint.find(kPathSeparator, at);
        if (end == std::string::npos) end = mount.mountPoint.size();
        if (end > at) walked = WalksDirectoryNamed(*options, mount.mountPoint.substr(at, end - at));
        at = end;
      }
      reached = reached || walked;
    }
    if (!reached) continue;
    for (const OverlayLayer& layer : mount.layers)
      options->passedLayers.push_back(PassedLayer{layer.identity, layer.path, mount.mountPoint});
  }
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
  std::free(ProtectedBits);
  std::free(WriteBuffer);
}

bool FileTable::Allocate() {
  constexpr int kBlocks = 2;
  const size_t bytes = static_cast<size_t>(Capacity) * sizeof(uint64_t);
  if (AllocBlocks(kBlocks, reinterpret_cast<void**>(&Sizes), bytes,
                  reinterpret_cast<void**>(&RecordOffsets), bytes) != kBlocks) {
    return false;
  }
  // Zeroed: no file is protected until the walk says so.
  ProtectedBits = static_cast<unsigned char*>(std::calloc(Capacity / 8 + 1, 1));
  return ProtectedBits != nullptr;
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

void FileTable::Add(const char* dir, const DirEntry& entry, bool protectedFile) {
  if (WriteFailure || TableFull) return;
  const size_t dirLength = std::strlen(dir);
  const bool separator = NeedsSeparator(dir, dirLength);
  const size_t size = kHeaderBytes + dirLength + (separator ? 1 : 0) + entry.name.size() + 1;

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
  PutHeader(p, entry);
  p += kHeaderBytes;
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
    TableFull = true;
    return;
  }
  RecordOffsets[FileCount] = offset;
  Sizes[FileCount] = entry.size;
  if (protectedFile)
    ProtectedBits[FileCount / 8] |= static_cast<unsigned char>(1u << FileCount % 8);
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

bool FileTable::ReadRecord(uint32_t index, std::string* path, FileIdentity* identity,
                           FileTimes* times) const {
  if (index >= FileCount) return false;
  const uint64_t start = RecordOffsets[index];
  const uint64_t end = index + 1 < FileCount ? RecordOffsets[index + 1] : EndOffset;
  if (end < start + kHeaderBytes + 1) return false;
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
  if (!ParseRecord(bytes, size, identity, times)) return false;
  path->erase(0, kHeaderBytes);
  path->pop_back();
  return true;
}

bool FileTable::ReadRecord(uint32_t index, RecordWindow* window, std::string* path,
                           FileIdentity* identity, FileTimes* times) const {
  // A record that fits the window is read from it, the window moved to it
  // when the record lies outside; the last record and the odd long one are
  // read on their own. The window is filled whole only where the reads go
  // on from its end (records read in table order, a few passed over); a
  // record elsewhere is read alone, as the records of one size lie far
  // apart.
  if (index + 1 < FileCount) {
    const uint64_t start = RecordOffsets[index];
    const uint64_t end = RecordOffsets[index + 1];
    if (end > start + kHeaderBytes && end - start <= RecordWindow::kBytes) {
      if (start < window->start || end > window->start + window->length) {
        const uint64_t windowEnd = window->start + window->length;
        const bool onward = start >= windowEnd && start - windowEnd < RecordWindow::kBytes;
        const size_t want = onward ? RecordWindow::kBytes : static_cast<size_t>(end - start);
        const long long got = FileReadAt(TempHandle, window->bytes, want, start);
        window->start = start;
        window->length = got > 0 ? static_cast<size_t>(got) : 0;
      }
      if (end <= window->start + window->length) {
        const unsigned char* record = window->bytes + (start - window->start);
        const size_t size = static_cast<size_t>(end - start);
        if (ParseRecord(record, size, identity, times)) {
          path->assign(reinterpret_cast<const char*>(record) + kHeaderBytes,
                       size - kHeaderBytes - 1);
          return true;
        }
      }
    }
  }
  return ReadRecord(index, path, identity, times);
}
