// The keep rule: which copy of a group of identical files stays (/K=, /O=,
// and, run by the administrator, the copies no other user can remove).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

// The order in which the copies of a group are weighed for the one kept
// (/O=): kStart the copy below the earliest start path given, then the
// oldest (modification time), then the shortest path, then the path in byte
// order; kFirst the first in the log; the others by their own measure first
// (modification time, path length), then as kStart does.
enum class KeepOrder { kStart, kFirst, kOldest, kNewest, kShortest, kLongest };

// Why a copy chosen to stay was kept, for its fate: below /K=, or by the
// keep order.
const char* KeptBecause(const RecordedFile& file);

// True when an option's value is word (lower case), in any case.
bool SameWord(const char* value, const char* word);

// The order an /O= value names (start, first, oldest, newest, shortest,
// longest, in any case); false for anything else.
bool ParseKeepOrder(const char* value, KeepOrder* order);

// The files of one group in log order, visited as often as a choice needs:
// a group may be too large to hold in memory.
class GroupFiles {
 public:
  // Calls visit with each file and its place in log order (from 0) until
  // visit returns false; false when a file could not be read back.
  virtual bool Visit(const std::function<bool(size_t, const RecordedFile&)>& visit) const = 0;

 protected:
  ~GroupFiles() = default;
};

// The copy a group keeps, as KeepRules::Choose tells it.
struct KeepChoice {
  // Every protected copy is kept (the group holds one); else only the
  // preferred one.
  bool protectedKept = false;
  // The place of the copy the order prefers (among the protected copies
  // when protectedKept).
  size_t preferred = 0;
  // What set the kept copy apart: "below /K=", or the measure of the order
  // that told it from the copy closest to it ("one no other user can
  // remove", "the earliest start path", "the oldest", "the newest", "the
  // shortest path", "the longest path", "byte order", "the first in the
  // log").
  const char* decidedBy = "below /K=";

  bool Kept(size_t place, const RecordedFile& file) const {
    return protectedKept ? file.protectedCopy : place == preferred;
  }
};

// Which copy of a group stays: files that the walk found below a protected
// directory (/K=, by its identity, whatever name reached it) always do; a
// group without one keeps one copy, chosen by the order and not by the
// order the file system lists names in. Run by the administrator, a copy
// that no other user can unlink or rename away (every directory on its
// path root's and writable by nobody else, or sticky with its entry
// root's) is kept before one another user can (who could delete it later,
// leaving no copy), in every order.
class KeepRules {
 public:
  KeepRules() = default;
  KeepRules(const KeepRules&) = delete;
  KeepRules& operator=(const KeepRules&) = delete;

  void SetOrder(KeepOrder order) { Order = order; }
  // The start paths' whole physical paths in command-line order: a copy
  // below an earlier one is kept first.
  void SetStartPaths(std::vector<std::string> paths) { StartPaths = std::move(paths); }
  // Copies that no user but the administrator can remove are kept first,
  // as platform tells (Platform::OnlyAdministratorCanRemove).
  void PreferAdministrator(Platform* platform) { ThePlatform = platform; }

  // Chooses the copy group keeps, in two passes over it at most (memory:
  // a byte a file when run by the administrator). anyProtected: the group
  // holds a protected copy. *read false when the group could not be read
  // back whole (the choice is of the files read).
  KeepChoice Choose(const GroupFiles& group, bool anyProtected, bool* read) const;
  // The line that tells which rule kept the copies.
  std::string Describe() const;

 private:
  // The place of the first start path that path lies below.
  size_t StartOf(const std::string& path) const;
  // True when a is to be kept before b (neither protected, or both);
  // *measure, unless nullptr, is the place of the measure that told them
  // apart in the order's turn (3: byte order) and *name its name.
  bool Before(const RecordedFile& a, const RecordedFile& b, int* measure = nullptr,
              const char** name = nullptr) const;

  KeepOrder Order = KeepOrder::kStart;
  std::vector<std::string> StartPaths;
  Platform* ThePlatform = nullptr;
};
