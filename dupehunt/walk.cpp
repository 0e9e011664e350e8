// The directory walk: a stack of its own, each directory opened relative to
// its parent and read in batches, every regular file added to the table.
#include "dupehunt/walk.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dupehunt/path_names.h"
#include "dupehunt/progress.h"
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
  Status failure;  // of the table, or a want of memory

  bool Stopped() const { return progress->Aborted() || !failure.ok(); }
  Platform& System() const { return table->System(); }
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
};

// A name that a delete list could not carry whole: a control byte anywhere
// (a line feed would split the line), a blank at the end of a file's name
// (the list trims it, and would name another file), or a name without an
// exact UTF-8 spelling (nothing could reach it again). Warns and returns true
// for such an entry of the directory at path.
bool PassedByName(const Walk& walk, const std::string& path, const DirEntry& entry) {
  const bool control = HoldsControlByte(entry.name.data(), entry.name.size());
  const bool blank =
      entry.kind == EntryKind::kFile && !entry.name.empty() && entry.name.back() == ' ';
  if (!control && !blank && entry.nameExact) return false;
  std::string full = path;
  AppendName(&full, entry.name);
  walk.Warn("skipped ", full,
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
  FileHandle handle;           // kept open while a subdirectory is walked, near the top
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
bool ReadEntries(const Walk& walk, FileHandle& dir, const std::string& path,
                 std::vector<DirEntry>* entries, size_t most) {
  const WalkOptions& options = walk.options;
  DirEntry entry;
  bool ended = false;
  while (entries->size() < most) {
    const Result<bool> more = walk.System().DirNext(dir, &entry);
    if (!more.ok()) {
      walk.Warn("unable to read the whole directory ", path);
      return true;
    }
    if (!*more) {
      ended = true;
      break;
    }
    if (entry.kind == EntryKind::kOther) continue;
    if (entry.kind == EntryKind::kDirectory && !WalksDirectoryNamed(options, entry.name)) continue;
    if (entry.kind == EntryKind::kFile && Excluded(options, entry.name)) continue;
    entries->push_back(entry);
  }
  return ended;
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
  TreeWalk(Walk* walk, std::string* path) : W(*walk), Path(*path) {}
  // Closes every handle the walk still holds.
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Records every file below the open directory dir (identity, path the
  // walk's path) and walks its subdirectories depth first: a subdirectory
  // is walked when it is met, before the entries after it. Below the held
  // levels it holds one directory handle at a time and climbs back by "..",
  // checked against the identity it left. Takes over dir.
  void Run(FileHandle dir, const FileIdentity& identity, bool protectedTree);

 private:
  // Opens name below the open directory parent; when handles have run out,
  // lets the held ones go and tries once more. Not open on failure.
  FileHandle OpenDir(const FileHandle& parent, const char* name, FileIdentity* identity);
  // Lets every held handle go, each directory's remaining entries read
  // first; false when none was held.
  bool ReleaseHeldHandles();
  // Reads what is left of the directory of frame, open as dir.
  void ReadRest(WalkFrame* frame, FileHandle& dir) {
    if (frame->readAll) return;
    frame->readAll =
        ReadEntries(W, dir, Path.substr(0, frame->pathLength), &frame->entries, SIZE_MAX);
  }
  // Goes back from the directory just finished to the frame now on top:
  // false (with a warning) when that cannot be done.
  bool Climb();
  // Takes entry `at` of the top frame, a directory: walks into it unless
  // it is passed by.
  void Enter(size_t at);

  Walk& W;
  std::string& Path;
  std::vector<WalkFrame> Stack;
  FileHandle Current;
  size_t HeldLevels = kHeldLevels;
};

TreeWalk::~TreeWalk() {
  (void)Current.Close();
  for (WalkFrame& frame : Stack) (void)frame.handle.Close();
}

FileHandle TreeWalk::OpenDir(const FileHandle& parent, const char* name, FileIdentity* identity) {
  Result<FileHandle> dir = W.System().OpenDir(parent, name, identity);
  if (!dir.ok() && dir.status().Is(StatusKind::kWantOfHandles) && ReleaseHeldHandles())
    dir = W.System().OpenDir(parent, name, identity);
  return dir.ok() ? dir.Take() : FileHandle();
}

bool TreeWalk::ReleaseHeldHandles() {
  HeldLevels = 0;
  bool released = false;
  for (WalkFrame& frame : Stack) {
    if (!frame.handle) continue;
    ReadRest(&frame, frame.handle);
    (void)frame.handle.Close();
    released = true;
  }
  return released;
}

bool TreeWalk::Climb() {
  WalkFrame& parentFrame = Stack.back();
  Path.resize(parentFrame.pathLength);
  if (parentFrame.handle) {
    Current = std::move(parentFrame.handle);
    return true;
  }
  FileIdentity parentIdentity;
  FileHandle parent = OpenDir(Current, "..", &parentIdentity);
  Current = std::move(parent);
  if (Current && !(parentIdentity == parentFrame.identity)) (void)Current.Close();
  if (Current) return true;
  W.Warn("unable to return to the directory ", Path, "; the rest of its tree is not walked");
  return false;
}

void TreeWalk::Enter(size_t at) {
  const std::string name = Stack.back().entries[at].name;
  FileIdentity childIdentity;
  FileHandle child = OpenDir(Current, name.c_str(), &childIdentity);
  if (!child) {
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
  if (Stack.size() <= HeldLevels) {
    top.handle = std::move(Current);
  } else {
    ReadRest(&top, Current);
    (void)Current.Close();
  }
  Current = std::move(child);
  if (!W.progress->BeginDirectory()) return;
  WalkFrame frame;
  frame.identity = childIdentity;
  frame.pathLength = Path.size();
  frame.protectedTree = protectedTree;
  frame.readAll = ReadEntries(W, Current, Path, &frame.entries, kEntriesABatch);
  Stack.push_back(std::move(frame));
}

void TreeWalk::Run(FileHandle dir, const FileIdentity& identity, bool protectedTree) {
  Stack.resize(1);
  Stack.back().identity = identity;
  Stack.back().pathLength = Path.size();
  Stack.back().protectedTree = protectedTree;
  Stack.back().readAll = ReadEntries(W, dir, Path, &Stack.back().entries, kEntriesABatch);
  Current = std::move(dir);
  while (Current && !W.Stopped()) {
    WalkFrame& top = Stack.back();
    if (top.next == top.entries.size() && !top.readAll) {
      top.entries.clear();
      top.next = 0;
      top.readAll = ReadEntries(W, Current, Path, &top.entries, kEntriesABatch);
      continue;
    }
    if (top.next == top.entries.size()) {
      Stack.pop_back();
      if (Stack.empty() || !Climb()) break;
      continue;
    }
    const size_t at = top.next++;
    const DirEntry& entry = top.entries[at];
    if (PassedByName(W, Path, entry)) continue;
    if (entry.kind == EntryKind::kFile) {
      if (entry.links > 1 && !W.New(W.table->TakeLinkedFile(entry.identity))) continue;
      W.Took(W.table->Add(Path.c_str(), entry, top.protectedTree));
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
  Platform& platform = walk->System();
  Result<std::string> current = platform.CurrentDir();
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
    bool whole = false;
    const std::vector<FileIdentity> chain = platform.CurrentDirChain(&whole);
    for (const FileIdentity& above : chain) {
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
      protectedTree = protectedTree || (!whole && PathWithin(path, dirPath));
  }
  if (!walk->New(walk->table->TakeDirectory(identity))) {
    (void)dir->Close();
    return;
  }
  TreeWalk(walk, &path).Run(dir.Take(), identity, protectedTree);
}

}  // namespace

Status ScanDirectory(FileTable* table, const WalkOptions& options, RunProgress* progress,
                     Reporter* reporter) {
  Walk walk{table, options, progress, reporter, Status::Ok()};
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
    if (!reached) continue;
    for (const OverlayLayer& layer : mount.layers)
      options->passedLayers.push_back(PassedLayer{layer.identity, layer.path, mount.mountPoint});
  }
}
