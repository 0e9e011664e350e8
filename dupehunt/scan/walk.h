// The directory walk that fills the file table.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dupehunt/scan/file_table.h"
#include "platform/platform.h"
#include "platform/text.h"

class Reporter;
class RunProgress;

// A directory the walk passes by: a layer of an overlay that the walk
// reaches too, where each file would be found a second time.
struct PassedLayer {
  FileIdentity identity;
  std::string path;     // of the layer
  std::string overlay;  // where the overlay is mounted
};

// An overlay of the mount table as the run found it: its device, where it
// is mounted, and whether its layers are passed by (it was resolved and a
// start path reaches it); else why not.
struct OverlaySeen {
  uint64_t device = 0;
  std::string mountPoint;
  bool passed = false;
  std::string why;
};

// The file systems a run's walks met, each device once: 0 for one whose
// identities are its own (ViewKind::kNone) or an overlay whose layers are
// passed by, else a view: the number by which the files seen through it are
// told from the files outside it (FileTable::View), numbered from 1 in the
// order met, whose kind and the path where the walk met it are
// seen[view - 1].
struct FileSystemViews {
  struct View {
    ViewKind kind;
    std::string path;
  };
  std::unordered_map<uint64_t, uint32_t> ofDevice;
  std::vector<View> seen;
};

// What warnings call a kind of view: "FUSE", "NFS", "SMB/CIFS", "9p",
// "overlay".
const char* ViewKindName(ViewKind kind);

// What a walk leaves out besides the directories whose names begin with a
// dot (unless dotDirectories): every file and directory whose own name matches one of these shell
// patterns (NameMatchesPattern) is passed by the same way, silently, with
// everything below it. The directory a walk starts in is never passed by.
struct WalkOptions {
  std::vector<std::string> excludedNames;
  // The directories that /K= protects, by identity: every file below one of
  // them, whatever route leads there, is marked protected in the table.
  std::vector<FileIdentity> protectedDirs;
  // Their whole paths, for a start path whose ancestors cannot all be seen.
  std::vector<std::string> protectedPaths;
  // Passed by with a warning, with everything below them.
  std::vector<PassedLayer> passedLayers;
  // The overlays of the mount table, and whether it could be read: an
  // overlay the walk meets whose layers are not passed by is warned of once;
  // its files, and those of any other file system that can show another's
  // files (ViewKind), are told apart (views).
  std::vector<OverlaySeen> overlays;
  bool mountTableRead = true;
  // Kept over the run's walks; nullptr: each walk keeps its own.
  FileSystemViews* views = nullptr;
  // Counts the files passed by because their names are temporary names an
  // interrupted reclaim may have left (name.~N); nullptr: not counted.
  uint64_t* leftovers = nullptr;
  // How many threads read directories ahead of the walk, from its start; at
  // most 4. 0: as many as WalkThreadsFor the search's readers
  // (SearchReaders), started once the walk's own reads wait on the storage.
  // With 1 the walk reads every directory itself; the files it records,
  // their order and its warnings are the same with any number.
  unsigned readers = 0;
  // /H=on: directories whose names begin with a dot are walked too.
  bool dotDirectories = false;
};

// The walk's threads for a search of readers reads in flight: as many, but
// no more than the processors (at least 2).
unsigned WalkThreadsFor(unsigned readers);

// Adds to options->passedLayers the layers of every resolved overlay of
// mounts that a walk of starts (whole physical paths, as GetCurrentDir
// gives them) reaches: an overlay mounted in a start tree (not below a
// directory the walk passes by), or one that a start path lies in; and
// every overlay of mounts to options->overlays.
void PassLayersOfOverlaysReached(const std::vector<OverlayMount>& mounts,
                                 const std::vector<std::string>& starts, WalkOptions* options);

// Walks the current directory and everything below it into table, its
// warnings through reporter. Stops at ESC (kAborted, progress aborted), and
// at the first file the table cannot take (its Status: kFull, kFailed when
// a record could not be written) or a want of memory (kNoMemory).
Status ScanDirectory(FileTable* table, const WalkOptions& options, RunProgress* progress,
                     Reporter* reporter);
