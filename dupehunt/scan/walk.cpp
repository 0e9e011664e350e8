// The directory walk: a stack of its own, each directory opened relative to
// its parent and read in batches, every regular file added to the table.
#include "dupehunt/scan/walk.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dupehunt/run/progress.h"
#include "dupehunt/scan/dir_reader.h"
#include "dupehunt/scan/path_names.h"
#include "dupehunt/search/sort_queue.h"
#include "library/reporter.h"
#include "platform/text.h"

namespace {

// One walk: the table it fills, what it leaves out, its progress, where its
// warnings go, and the failure that stopped it.
struct Walk {
  FileTable* table;
  const WalkOptions& options;
  RunProgress* progress;
  Reporter* reporter;
  FileSystemViews* views;
  Status failure;  // of the table, or a want of memory

  bool Stopped() const { return progress->Aborted() || !failure.ok(); }
  Platform& GetPlatform() const { return table->GetPlatform(); }
  // Keeps status as the walk's failure unless it is ok; false then.
  bool Took(Status status) {
    if (status.ok()) return true;
    if (failure.ok()) failure = std::move(status);
    return false;
  }
  // Whether the table's set took something new: false also when it could
  // not (the walk's failure then).
  bool New(Result<bool> taken) { return Took(taken.status()) && *taken; }

  // Shows one warning: text, then the path with its control bytes escaped,
  // then tail.
  void Warn(const char* text, const std::string& path, const char* tail = "") const {
    reporter->Warn(text + ShowableText(path.c_str()) + tail);
  }

  // The view of the files below the open directory dir at path, on the
  // file system of device (FileSystemViews). An overlay met whose layers
  // are not passed by is warned of, once; any other view is warned of only
  // when a group crosses it (GroupDecider).
  uint32_t ViewOf(const FileHandle& dir, uint64_t device, const std::string& path) {
    const auto known = views->ofDevice.find(device);
    if (known != views->ofDevice.end()) return known->second;
    uint32_t view = 0;
    const Result<ViewKind> kind = GetPlatform().ViewKindOf(dir);
    if (kind.ok() && *kind == ViewKind::kOverlay) {
      const OverlaySeen* seen = nullptr;
      for (const OverlaySeen& mount : options.overlays)
        if (mount.device == device && (seen == nullptr || mount.passed)) seen = &mount;
      if (seen == nullptr || !seen->passed) {
        view = NewView(*kind, path);
        const std::string why = !options.mountTableRead ? "the mount table cannot be read"
                                : seen == nullptr       ? "the mount table does not show it"
                                : seen->why.empty()     ? "no start path reaches its mount point"
                                                        : seen->why;
        reporter->Warn("the overlay " + ShowableText((seen ? seen->mountPoint : path).c_str()) +
                       " cannot be resolved (" + ShowableText(why.c_str()) +
                       "): no group that holds its files and files outside it is listed or "
                       "reclaimed");
      }
    } else if (kind.ok() && *kind != ViewKind::kNone) {
      view = NewView(*kind, path);
    }
    views->ofDevice.emplace(device, view);
    return view;
  }
  uint32_t NewView(ViewKind kind, const std::string& path) {
    views->seen.push_back(FileSystemViews::View{kind, path});
    return static_cast<uint32_t>(views->seen.size());
  }
};

// True for a file's name of the form the reclaim and the delete list give
// their temporary names, <name>.~<number>: one that a killed run left is
// never taken for a copy.
bool TemporaryName(const DirEntry& entry) {
  if (entry.kind != EntryKind::kFile) return false;
  const std::string& name = entry.name;
  size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' &&
         name[name.size() - 1 - digits] <= '9')
    ++digits;
  return digits != 0 && name.size() > digits + 2 && name[name.size() - digits - 1] == '~' &&
         name[name.size() - digits - 2] == '.';
}

// Why a temporary name of ours is passed by.
const char kLeftByAnInterruptedRun[] =
    ": its name is a temporary name (name.~N) that an interrupted run may have left";

// A name that a delete list could not carry whole: a control byte anywhere
// (a line feed would split the line), a blank at the end of a file's name
// (the list trims it, and would name another file), or a name without an
// exact UTF-8 spelling (nothing could reach it again); or a temporary name
// of ours. Why such an entry is passed by, or nullptr for a name the walk
// takes.
const char* WhyNamePassedBy(const DirEntry& entry) {
  const bool control = HoldsControlByte(entry.name.data(), entry.name.size());
  const bool blank =
      entry.kind == EntryKind::kFile && !entry.name.empty() && entry.name.back() == ' ';
  if (!control && !blank && entry.nameExact)
    return TemporaryName(entry) ? kLeftByAnInterruptedRun : nullptr;
  return !entry.nameExact ? ": its name is not valid Unicode"
         : control        ? ": its name holds a control byte"
                          : ": its name ends in a blank";
}

// Warns and returns true for an entry of the directory at path whose name
// the walk passes by.
bool PassedByName(const Walk& walk, const std::string& path, const DirEntry& entry) {
  const char* why = WhyNamePassedBy(entry);
  if (why == nullptr) return false;
  std::string full = path;
  AppendName(&full, entry.name);
  walk.Warn("skipped ", full, why);
  if (why == kLeftByAnInterruptedRun && walk.options.leftovers != nullptr)
    ++*walk.options.leftovers;
  return true;
}

// One directory of the walk: its entries, read a batch at a time while its
// handle stays open, and how far they are taken.
struct WalkFrame {
  std::vector<DirEntry> entries;
  size_t next = 0;
  FileIdentity identity;
  size_t pathLength = 0;  // of the directory's path
  // Open while the directory is walked, and near the top also while a
  // subdirectory is.
  FileHandle handle;
  bool readAll = false;                // entries holds all that is left of the directory
  bool protectedTree = false;          // the directory or one above it is protected (/K=)
  uint32_t view = 0;                   // of its files (FileSystemViews)
  bool missedEntries = false;          // an entry that could not be looked at was warned of
  DirReaders::Batch* ahead = nullptr;  // the subdirectories of entries read ahead
  // Subdirectories read ahead with the directory, by entry index.
  std::vector<std::pair<size_t, std::unique_ptr<DirRead>>> below;
  size_t nextBelow = 0;
  bool aheadAsked = false;  // its subdirectories were handed to the readers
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

// Whether the walk takes a directory called name (not walked: "." and "..",
// other names beginning with a dot unless /H=on, and those /X= leaves out).
bool WalksDirectoryNamed(const WalkOptions& options, const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return (name[0] != '.' || options.dotDirectories) && !Excluded(options, name);
}

// Shares of the tree read ahead of the walk, at most, and the threads that
// read them at most: each directory read holds a handle and up to a batch
// of entries until the walk comes to it.
constexpr size_t kMostReadAhead = 16;
// A walk that lets the threads in only once its reads wait on the storage
// times its own reads of directories: a window of this many, and the
// median time a directory and an entry of it (the directory itself counted
// as one) beyond which they wait. A warm directory takes some 10 us an
// entry; one the storage has to be asked for, many times that.
constexpr size_t kTimedReads = 32;
constexpr std::chrono::microseconds kWaitingRead{25};
// Directories a thread reads at a time: a subdirectory and the first ones
// below it, so that the walk and the threads meet once for many.
constexpr size_t kDirsAShare = 16;
constexpr unsigned kMostWalkThreads = 4;

// How a read of entries ended.
enum class EntriesEnd { kMore, kEnd, kFailed };

// Reads the entries of the open directory dir that the walk takes, until
// most are in *entries, or (when stop is given) until it is aborted.
EntriesEnd ReadTakenEntries(Platform& platform, const WalkOptions& options, FileHandle& dir,
                            std::vector<DirEntry>* entries, size_t most,
                            const RunProgress* stop = nullptr) {
  DirEntry entry;
  while (entries->size() < most) {
    if (stop != nullptr && stop->Aborted()) return EntriesEnd::kMore;
    const Result<bool> more = platform.DirNext(dir, &entry);
    if (!more.ok()) return EntriesEnd::kFailed;
    if (!*more) return EntriesEnd::kEnd;
    if (entry.kind == EntryKind::kOther) continue;
    if (entry.kind == EntryKind::kDirectory && !WalksDirectoryNamed(options, entry.name)) continue;
    if (entry.kind != EntryKind::kDirectory && Excluded(options, entry.name)) continue;
    entries->push_back(entry);
  }
  return EntriesEnd::kMore;
}

// Reads the entries of the open directory dir, whose path is path, that the
// walk takes, until most are in *entries; true when the directory has no
// more (its end, or an error, with a warning).
bool ReadEntries(const Walk& walk, FileHandle& dir, const std::string& path,
                 std::vector<DirEntry>* entries, size_t most) {
  const EntriesEnd end = ReadTakenEntries(walk.GetPlatform(), walk.options, dir, entries, most);
  if (end == EntriesEnd::kFailed) walk.Warn("unable to read the whole directory ", path);
  return end != EntriesEnd::kMore;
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

// Reads one directory for the walk on a thread of its own: name opened
// below parent, passed by unread when it is a layer the walk passes by,
// else its first batch of entries read.
void ReadOneAhead(const Walk& walk, const FileHandle& parent, const std::string& name,
                  DirRead* read) {
  Result<FileHandle> dir = walk.GetPlatform().OpenDir(parent, name.c_str(), &read->identity);
  if (!dir.ok()) {
    read->opened = dir.status();
    return;
  }
  read->handle = dir.Take();
  if (LayerOf(walk.options, read->identity) != nullptr) {
    // Passed by: the walk finds it a layer again by its identity.
    (void)read->handle.Close();
    return;
  }
  const EntriesEnd end = ReadTakenEntries(walk.GetPlatform(), walk.options, read->handle,
                                          &read->entries, kEntriesABatch, walk.progress);
  read->readAll = end != EntriesEnd::kMore;
  read->readFailed = end == EntriesEnd::kFailed;
}

// Reads the subdirectories below the directory of read, depth first as the
// walk goes, while *budget directories are left: a thread's share of the
// walk is a piece of the tree, not a single directory.
void ReadBelowAhead(const Walk& walk, DirRead* read, size_t* budget) {
  if (!read->readAll || read->readFailed || !read->handle) return;
  for (size_t at = 0; at < read->entries.size() && *budget > 0; ++at) {
    const DirEntry& entry = read->entries[at];
    if (entry.kind != EntryKind::kDirectory || WhyNamePassedBy(entry) != nullptr) continue;
    if (walk.progress->Aborted()) return;
    --*budget;
    std::unique_ptr<DirRead> child(new DirRead);
    ReadOneAhead(walk, read->handle, entry.name, child.get());
    read->below.emplace_back(at, std::move(child));
    ReadBelowAhead(walk, read->below.back().second.get(), budget);
  }
}

// A thread's share: name below parent and the first directories below it.
// false once the walk is aborted.
bool ReadAhead(const Walk& walk, const FileHandle& parent, const std::string& name, DirRead* read) {
  if (walk.progress->Aborted()) return false;
  ReadOneAhead(walk, parent, name, read);
  size_t budget = kDirsAShare - 1;
  ReadBelowAhead(walk, read, &budget);
  return true;
}

// The walk below one start directory, with its own stack, not the
// machine's.
class TreeWalk {
 public:
  // readers: threads that read directories ahead (none: the walk reads
  // each itself); whenWaiting: started only once the walk's own reads
  // wait on the storage.
  TreeWalk(Walk* walk, std::string* path, unsigned readers, bool whenWaiting);
  // Closes every handle the walk still holds.
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Records every file below the open directory dir (identity, path the
  // walk's path) and walks its subdirectories depth first: a subdirectory
  // is walked when it is met, before the entries after it. Below the held
  // levels it holds one directory handle at a time and climbs back by "..",
  // checked against the identity it left. Takes over dir.
  void Run(FileHandle dir, const FileIdentity& identity, bool protectedTree, uint32_t view);

 private:
  // Opens name below the open directory parent; when handles have run out,
  // lets the held ones go and tries once more. Not open on failure.
  FileHandle OpenDir(const FileHandle& parent, const char* name, FileIdentity* identity);
  // Lets every held handle go (those read ahead too), each directory's
  // remaining entries read first; false when none was held. The walk reads
  // every directory itself from then on.
  bool ReleaseHeldHandles();
  // Reads what is left of the directory of frame, open as its handle.
  void ReadRest(WalkFrame* frame) {
    if (frame->readAll) return;
    frame->readAll =
        ReadEntries(W, frame->handle, Path.substr(0, frame->pathLength), &frame->entries, SIZE_MAX);
  }
  // Hands the subdirectories of the top frame's entries to the readers,
  // while its handle is to stay open.
  void ReadAheadOfTop();
  // Starts the readers.
  void StartReaders(unsigned readers);
  // Counts a directory of entries the walk read itself since started, with
  // the readers still to start: they start once the median of a window of
  // such reads waits on the storage.
  void TimeOwnRead(std::chrono::steady_clock::time_point started, size_t entries);
  // Ends what the readers do for frame.
  void SettleAhead(WalkFrame* frame) {
    if (frame->ahead != nullptr) Readers->Settle(frame->ahead);
    frame->ahead = nullptr;
  }
  // What was read ahead of the top frame's entry at, a directory; nullptr
  // when nothing was.
  std::unique_ptr<DirRead> TakeReadAhead(size_t at);
  // Pops the directory just finished and goes back to the frame now on
  // top: false (with a warning) when that cannot be done.
  bool Climb();
  // Takes entry `at` of the top frame, a directory: walks into it unless
  // it is passed by.
  void Enter(size_t at);

  Walk& W;
  std::string& Path;
  // A deque: a frame stays where it is while frames are pushed and popped
  // above it, and the readers open subdirectories relative to its handle.
  std::deque<WalkFrame> Stack;
  size_t HeldLevels = kHeldLevels;
  std::unique_ptr<DirReaders> Readers;
  unsigned LateReaders = 0;  // readers to start once the walk's reads wait
  std::vector<std::chrono::steady_clock::duration> ReadTimes;  // a window, per entry
};

TreeWalk::TreeWalk(Walk* walk, std::string* path, unsigned readers, bool whenWaiting)
    : W(*walk), Path(*path) {
  if (readers == 0) return;
  if (whenWaiting) {
    LateReaders = readers;
    ReadTimes.reserve(kTimedReads);
    return;
  }
  StartReaders(readers);
}

void TreeWalk::StartReaders(unsigned readers) {
  const Walk* reading = &W;
  Readers.reset(
      new DirReaders([reading](const FileHandle& parent, const std::string& name,
                               DirRead* read) { return ReadAhead(*reading, parent, name, read); },
                     readers, kMostReadAhead));
  if (Readers->Threads() == 0) Readers.reset();
  // Every directory on the stack hands its subdirectories over when the
  // walk is back in it.
  for (WalkFrame& frame : Stack) frame.aheadAsked = false;
}

TreeWalk::~TreeWalk() {
  // The readers end before the handles they read below are closed.
  Readers.reset();
  for (WalkFrame& frame : Stack) (void)frame.handle.Close();
}

FileHandle TreeWalk::OpenDir(const FileHandle& parent, const char* name, FileIdentity* identity) {
  Result<FileHandle> dir = W.GetPlatform().OpenDir(parent, name, identity);
  if (!dir.ok() && dir.status().Is(StatusKind::kWantOfHandles) && ReleaseHeldHandles())
    dir = W.GetPlatform().OpenDir(parent, name, identity);
  return dir.ok() ? dir.Take() : FileHandle();
}

bool TreeWalk::ReleaseHeldHandles() {
  HeldLevels = 0;
  LateReaders = 0;
  bool released = false;
  if (Readers) {
    Readers->SettleAll();
    Readers.reset();
    released = true;
  }
  for (WalkFrame& frame : Stack) {
    frame.ahead = nullptr;
    released = released || frame.nextBelow < frame.below.size();
    frame.below.clear();
  }
  // The top frame's handle is the one the walk reads below.
  for (size_t i = 0; i + 1 < Stack.size(); ++i) {
    WalkFrame& frame = Stack[i];
    if (!frame.handle) continue;
    ReadRest(&frame);
    (void)frame.handle.Close();
    released = true;
  }
  return released;
}

void TreeWalk::ReadAheadOfTop() {
  WalkFrame& top = Stack.back();
  if (!Readers || Stack.size() > HeldLevels || top.ahead != nullptr) return;
  top.aheadAsked = true;
  std::vector<std::pair<size_t, std::string>> dirs;
  const size_t first =
      top.below.empty() ? top.next : std::max(top.next, top.below.back().first + 1);
  for (size_t at = first; at < top.entries.size(); ++at) {
    const DirEntry& entry = top.entries[at];
    if (entry.kind == EntryKind::kDirectory && WhyNamePassedBy(entry) == nullptr)
      dirs.emplace_back(at, entry.name);
  }
  if (!dirs.empty()) top.ahead = Readers->Queue(&top.handle, std::move(dirs));
}

std::unique_ptr<DirRead> TreeWalk::TakeReadAhead(size_t at) {
  WalkFrame& top = Stack.back();
  while (top.nextBelow < top.below.size() && top.below[top.nextBelow].first < at) ++top.nextBelow;
  if (top.nextBelow < top.below.size() && top.below[top.nextBelow].first == at)
    return std::move(top.below[top.nextBelow++].second);
  if (top.ahead == nullptr) return nullptr;
  std::unique_ptr<DirRead> read(new DirRead);
  if (!Readers->Take(top.ahead, at, read.get())) return nullptr;
  return read;
}

bool TreeWalk::Climb() {
  SettleAhead(&Stack.back());
  FileHandle child = std::move(Stack.back().handle);
  Stack.pop_back();
  if (Stack.empty()) return false;
  WalkFrame& parentFrame = Stack.back();
  Path.resize(parentFrame.pathLength);
  if (parentFrame.handle) return true;
  FileIdentity parentIdentity;
  FileHandle parent = OpenDir(child, "..", &parentIdentity);
  (void)child.Close();
  if (parent && !(parentIdentity == parentFrame.identity)) (void)parent.Close();
  parentFrame.handle = std::move(parent);
  if (parentFrame.handle) return true;
  W.Warn("unable to return to the directory ", Path, "; the rest of its tree is not walked");
  return false;
}

void TreeWalk::Enter(size_t at) {
  const std::string name = Stack.back().entries[at].name;
  std::unique_ptr<DirRead> read = TakeReadAhead(at);
  const bool readAhead = read != nullptr && !read->opened.Is(StatusKind::kWantOfHandles);
  FileIdentity childIdentity;
  FileHandle child;
  bool opened;
  std::chrono::steady_clock::time_point started;
  if (readAhead) {
    childIdentity = read->identity;
    opened = read->opened.ok();
    child = std::move(read->handle);
  } else {
    if (LateReaders > 0) started = std::chrono::steady_clock::now();
    child = OpenDir(Stack.back().handle, name.c_str(), &childIdentity);
    opened = static_cast<bool>(child);
  }
  if (!opened) {
    std::string full = Path;
    AppendName(&full, name);
    W.Warn("unable to open the directory ", full);
    return;
  }
  if (const PassedLayer* layer = LayerOf(W.options, childIdentity)) {
    (void)child.Close();
    // Warned about once, however often it is reached.
    if (!W.New(W.table->TakeDirectory(childIdentity))) return;
    std::string full = Path;
    AppendName(&full, name);
    W.Warn("skipped ", full,
           (": a layer of the overlay " + ShowableText(layer->overlay.c_str())).c_str());
    return;
  }
  if (!W.New(W.table->TakeDirectory(childIdentity))) {
    (void)child.Close();
    return;
  }
  AppendName(&Path, name);
  WalkFrame& top = Stack.back();
  const bool protectedTree = top.protectedTree || IsProtectedDir(W.options, childIdentity);
  // Another file system: maybe a view, whose files are told apart.
  const uint32_t view = childIdentity.device == top.identity.device
                            ? top.view
                            : W.ViewOf(child, childIdentity.device, Path);
  if (Stack.size() > HeldLevels) {
    SettleAhead(&top);
    ReadRest(&top);
    (void)top.handle.Close();
  }
  if (!W.progress->BeginDirectory()) return;
  WalkFrame frame;
  frame.identity = childIdentity;
  frame.pathLength = Path.size();
  frame.protectedTree = protectedTree;
  frame.view = view;
  frame.handle = std::move(child);
  if (readAhead) {
    frame.entries = std::move(read->entries);
    frame.readAll = read->readAll;
    frame.below = std::move(read->below);
    if (read->readFailed) W.Warn("unable to read the whole directory ", Path);
  } else {
    frame.readAll = ReadEntries(W, frame.handle, Path, &frame.entries, kEntriesABatch);
    if (LateReaders > 0) TimeOwnRead(started, frame.entries.size());
  }
  Stack.push_back(std::move(frame));
  ReadAheadOfTop();
}

void TreeWalk::TimeOwnRead(std::chrono::steady_clock::time_point started, size_t entries) {
  const auto spent = std::chrono::steady_clock::now() - started;
  ReadTimes.push_back(spent / static_cast<long>(entries + 1));
  if (ReadTimes.size() < kTimedReads) return;
  std::nth_element(ReadTimes.begin(), ReadTimes.begin() + kTimedReads / 2, ReadTimes.end());
  const bool waiting = ReadTimes[kTimedReads / 2] > kWaitingRead;
  ReadTimes.clear();
  if (!waiting) return;
  const unsigned readers = LateReaders;
  LateReaders = 0;
  StartReaders(readers);
}

void TreeWalk::Run(FileHandle dir, const FileIdentity& identity, bool protectedTree,
                   uint32_t view) {
  Stack.resize(1);
  Stack.back().identity = identity;
  Stack.back().pathLength = Path.size();
  Stack.back().protectedTree = protectedTree;
  Stack.back().view = view;
  Stack.back().handle = std::move(dir);
  Stack.back().readAll =
      ReadEntries(W, Stack.back().handle, Path, &Stack.back().entries, kEntriesABatch);
  ReadAheadOfTop();
  while (!W.Stopped()) {
    WalkFrame& top = Stack.back();
    if (!top.handle) break;
    if (top.next == top.entries.size() && !top.readAll) {
      SettleAhead(&top);
      top.entries.clear();
      top.next = 0;
      top.readAll = ReadEntries(W, top.handle, Path, &top.entries, kEntriesABatch);
      ReadAheadOfTop();
      continue;
    }
    if (top.next == top.entries.size()) {
      if (!Climb()) break;
      if (!Stack.back().aheadAsked) ReadAheadOfTop();
      continue;
    }
    const size_t at = top.next++;
    const DirEntry& entry = top.entries[at];
    if (entry.kind == EntryKind::kUnreadable) {
      // Once a directory, as for one whose entries could not all be read.
      if (!top.missedEntries) W.Warn("unable to read the whole directory ", Path);
      top.missedEntries = true;
      continue;
    }
    if (PassedByName(W, Path, entry)) continue;
    if (entry.kind == EntryKind::kFile) {
      if (entry.links > 1 && !W.New(W.table->TakeLinkedFile(entry.identity))) continue;
      if (W.Took(W.table->Add(Path.c_str(), entry, top.protectedTree, top.view)))
        W.progress->FoundFile();
      continue;
    }
    // ESC at the directory entered ends the loop before any of it is read.
    Enter(at);
  }
}

// The walk of the current directory, failures kept in walk.
void WalkCurrentDirectory(Walk* walk) {
  const WalkOptions& options = walk->options;
  if (!walk->progress->BeginDirectory()) return;
  Platform& platform = walk->GetPlatform();
  Result<std::string> current = platform.CurrentDir();
  // Short of memory the walk cannot go on; any other failure passes the
  // tree by with a warning.
  if (current.status().Is(StatusKind::kNoMemory)) {
    walk->Took(current.status());
    return;
  }
  if (!current.ok()) {
    walk->reporter->Warn("unable to read the current directory");
    return;
  }
  std::string path = current.Take();
  if (HoldsControlByte(path.data(), path.size())) {
    walk->Warn("skipped ", path, ": its name holds a control byte");
    return;
  }
  FileIdentity identity;
  Result<FileHandle> dir = platform.OpenDir(FileHandle(), ".", &identity);
  if (!dir.ok()) {
    walk->Warn("unable to open the directory ", path);
    return;
  }
  // The directory and those above it: a start path may lie below a
  // protected directory or in a layer of an overlay.
  bool protectedTree = false;
  if (!options.protectedDirs.empty() || !options.passedLayers.empty()) {
    // A current directory that cannot be read shows none above it.
    Result<DirChain> chain = platform.CurrentDirChain();
    if (!chain.ok()) chain = DirChain();
    for (const FileIdentity& above : chain->identities) {
      protectedTree = protectedTree || IsProtectedDir(options, above);
      if (const PassedLayer* layer = LayerOf(options, above)) {
        (void)dir->Close();
        walk->Warn("skipped ", path,
                   (std::string(above == identity ? ": a layer" : ": inside a layer") +
                    " of the overlay " + ShowableText(layer->overlay.c_str()))
                       .c_str());
        return;
      }
    }
    // Where the identities above cannot all be seen, the paths say more.
    for (const std::string& dirPath : options.protectedPaths)
      protectedTree = protectedTree || (!chain->reachesRoot && PathWithin(path, dirPath));
  }
  if (!walk->New(walk->table->TakeDirectory(identity))) {
    (void)dir->Close();
    return;
  }
  const uint32_t view = walk->ViewOf(*dir, identity.device, path);
  // A number of threads given: threads from the start. Else they start
  // once the walk's own reads wait on the storage: a warm tree's directories
  // are read at the speed of the processors, where the threads only take
  // turns with the walk.
  unsigned readers = options.readers;
  const bool whenWaiting = readers == 0;
  if (readers == 0) readers = WalkThreadsFor(SearchReaders(platform, path.c_str(), 0));
  readers = std::min(readers, kMostWalkThreads);
  TreeWalk(walk, &path, readers > 1 ? readers : 0, whenWaiting)
      .Run(dir.Take(), identity, protectedTree, view);
}

}  // namespace

const char* ViewKindName(ViewKind kind) {
  switch (kind) {
    case ViewKind::kFuse:
      return "FUSE";
    case ViewKind::kNfs:
      return "NFS";
    case ViewKind::kSmb:
      return "SMB/CIFS";
    case ViewKind::kNineP:
      return "9p";
    case ViewKind::kOverlay:
    case ViewKind::kNone:
      break;
  }
  return "overlay";
}

unsigned WalkThreadsFor(unsigned readers) {
  return std::min(readers, std::max(2u, std::thread::hardware_concurrency()));
}

Status ScanDirectory(FileTable* table, const WalkOptions& options, RunProgress* progress,
                     Reporter* reporter) {
  FileSystemViews ownViews;
  Walk walk{table,
            options,
            progress,
            reporter,
            options.views != nullptr ? options.views : &ownViews,
            Status::Ok()};
  try {
    WalkCurrentDirectory(&walk);
  } catch (const std::bad_alloc&) {
    // The walk's containers (its stack, a directory's entries, the paths)
    // grew past the memory there is; its handles are closed.
    walk.Took(Status::Error(StatusKind::kNoMemory));
  }
  if (!walk.failure.ok()) return walk.failure;
  if (progress->Aborted()) return Status::Error(StatusKind::kAborted);
  return Status::Ok();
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
    options->overlays.push_back(
        OverlaySeen{mount.device, mount.mountPoint, reached && mount.resolved, mount.why});
    if (!reached || !mount.resolved) continue;
    for (const OverlayLayer& layer : mount.layers)
      options->passedLayers.push_back(PassedLayer{layer.identity, layer.path, mount.mountPoint});
  }
}
