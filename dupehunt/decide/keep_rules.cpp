// The keep rule: which copy of a group stays.
#include "dupehunt/decide/keep_rules.h"

#include "platform/text.h"

namespace {

// Ties a KeepOrder to its /O= word and to the rule text Describe prints.
struct KeepOrderName {
  KeepOrder order;
  const char* name;
  const char* rule;  // what the order weighs, after /K= and who can remove a copy
};

const KeepOrderName kKeepOrders[] = {
    {KeepOrder::kStart, "start", "the earliest start path, the oldest, the shortest path"},
    {KeepOrder::kFirst, "first", "the first in the log"},
    {KeepOrder::kOldest, "oldest", "the oldest, the earliest start path, the shortest path"},
    {KeepOrder::kNewest, "newest", "the newest, the earliest start path, the shortest path"},
    {KeepOrder::kShortest, "shortest", "the shortest path, the earliest start path, the oldest"},
    {KeepOrder::kLongest, "longest", "the longest path, the earliest start path, the oldest"},
};

// -1, 0 or 1 as a is older than, as old as, or newer than b.
int CompareAge(const FileTimes& a, const FileTimes& b) {
  // Age is the modification time only: seconds first, then nanoseconds.
  if (a.modifiedSeconds != b.modifiedSeconds) return a.modifiedSeconds < b.modifiedSeconds ? -1 : 1;
  if (a.modifiedNanoseconds != b.modifiedNanoseconds)
    return a.modifiedNanoseconds < b.modifiedNanoseconds ? -1 : 1;
  return 0;
}

int CompareLength(const std::string& a, const std::string& b) {
  // Length is the byte count of the path string.
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

const char* KeptBecause(const RecordedFile& file) {
  return file.protectedCopy ? "below /K=" : "the keep order (/O=)";
}

bool SameWord(const char* value, const char* word) {
  for (; *value != '\0' && *word != '\0'; ++value, ++word) {
    // Only value is case-folded (ASCII A to Z); word must be lowercase. "Oldest" matches "oldest",
    // but "old" does not, since both strings must end together.
    const char x =
        (*value >= 'A' && *value <= 'Z') ? static_cast<char>(*value - 'A' + 'a') : *value;
    if (x != *word) return false;
  }
  return *value == '\0' && *word == '\0';
}

// With no match, false is returned and *order is left untouched.
bool ParseKeepOrder(const char* value, KeepOrder* order) {
  for (const KeepOrderName& named : kKeepOrders) {
    if (!SameWord(value, named.name)) continue;
    *order = named.order;
    return true;
  }
  return false;
}

// Answers the index of the first start path that holds the path; a path under none gets
// StartPaths.size(), which sorts after every start path.
size_t KeepRules::StartOf(const std::string& path) const {
  for (size_t k = 0; k < StartPaths.size(); ++k)
    if (PathWithin(path, StartPaths[k])) return k;
  return StartPaths.size();
}

bool KeepRules::Before(const RecordedFile& a, const RecordedFile& b, int* measure,
                       const char** name) const {
  static const char kStartName[] = "the earliest start path";
  static const char kOldestName[] = "the oldest";
  static const char kShortestName[] = "the shortest path";
  // Each measure as -1 (a first), 0 or 1, in the order's turn, with its name.
  const int start = StartOf(a.path) == StartOf(b.path)  ? 0
                    : StartOf(a.path) < StartOf(b.path) ? -1
                                                        : 1;
  const int age = CompareAge(a.times, b.times);
  const int length = CompareLength(a.path, b.path);
  // The default turn is start, age, length, used for kStart; kFirst shares it, though Choose never
  // calls Before to pick the copy under kFirst.
  int measures[3] = {start, age, length};
  const char* names[3] = {kStartName, kOldestName, kShortestName};
  switch (Order) {
    case KeepOrder::kStart:
    case KeepOrder::kFirst:
      break;
    case KeepOrder::kOldest:
    case KeepOrder::kNewest:
      // Negating age makes a newer file give -1 and so come first.
      measures[0] = Order == KeepOrder::kOldest ? age : -age;
      names[0] = Order == KeepOrder::kOldest ? kOldestName : "the newest";
      measures[1] = start;
      names[1] = kStartName;
      break;
    case KeepOrder::kShortest:
    case KeepOrder::kLongest:
      measures[0] = Order == KeepOrder::kShortest ? length : -length;
      names[0] = Order == KeepOrder::kShortest ? kShortestName : "the longest path";
      measures[1] = start;
      names[1] = kStartName;
      measures[2] = age;
      names[2] = kOldestName;
      break;
  }
  // The first measure that is not zero decides; its index goes back through measure for Choose's
  // second pass.
  int at = 0;
  while (at < 3 && measures[at] == 0) ++at;
  if (measure != nullptr) *measure = at;
  if (name != nullptr) *name = at < 3 ? names[at] : "byte order";
  // When all three measures tie, the paths' byte order decides. Equal start, age and length for
  // "/a/x" and "/a/y" put "/a/x" first, named "byte order", with measure 3.
  return at < 3 ? measures[at] < 0 : a.path < b.path;
}

KeepChoice KeepRules::Choose(const GroupFiles& group, bool anyProtected, bool* read) const {
  KeepChoice choice;
  choice.protectedKept = anyProtected;
  // The copies no other user can take away, when they count, are weighed
  // first; asked of the copy compared: a name swapped since names another
  // file and does not count.
  std::vector<char> owned;
  RecordedFile best;
  bool found = false;
  *read = group.Visit([&](size_t place, const RecordedFile& file) {
    // Only one class is weighed: the protected copies when there are any, otherwise the
    // unprotected ones.
    if (file.protectedCopy != anyProtected) return true;
    // Without a platform, owned stays empty, so ownership never tells copies apart.
    if (ThePlatform != nullptr) {
      if (owned.size() <= place) owned.resize(place + 1, 0);
      owned[place] = ThePlatform->OnlyAdministratorCanRemove(file) ? 1 : 0;
    }
    const auto ownedAt = [&](size_t at) { return owned.empty() ? 0 : owned[at]; };
    bool better = !found;
    // A copy only an administrator can remove beats one that is not, before the order is
    // consulted.
    if (found && ownedAt(place) != ownedAt(choice.preferred)) {
      better = ownedAt(place) != 0;
    } else if (found) {
      // Under kFirst no later file is better, so the first eligible file in log order stays
      // preferred.
      better = Order != KeepOrder::kFirst && Before(file, best);
    }
    if (better) {
      best = file;
      choice.preferred = place;
      found = true;
    }
    return true;
  });
  // With protected copies, or none eligible, no deciding measure is worked out.
  if (anyProtected || !found) return choice;
  // The measure that told the kept copy from the copy closest to it: the
  // latest in the order's turn that any other copy needed.
  int latest = -1;
  const auto ownedAt = [&](size_t at) { return at < owned.size() ? owned[at] : 0; };
  *read = group.Visit([&](size_t place, const RecordedFile& file) {
    if (place == choice.preferred) return true;
    int measure = 0;
    const char* name = "one no other user can remove";
    if (ownedAt(place) == ownedAt(choice.preferred)) {
      if (Order == KeepOrder::kFirst) {
        name = "the first in the log";
      } else {
        (void)Before(best, file, &measure, &name);
      }
      ++measure;
    }
    if (measure > latest) {
      latest = measure;
      choice.decidedBy = name;
    }
    return true;
  }) && *read;
  return choice;
}

std::string KeepRules::Describe() const {
  const char* name = "";
  const char* rule = "";
  // Finds the current order's entry; the rule texts list the measures in the same turn Before
  // uses.
  for (const KeepOrderName& named : kKeepOrders) {
    if (named.order != Order) continue;
    name = named.name;
    rule = named.rule;
  }
  std::string line = "Kept: below /K=, ";
  if (ThePlatform != nullptr) line += "one no other user can remove, ";
  line += rule;
  // kFirst never falls through to byte order, so that clause is left out for it.
  if (Order != KeepOrder::kFirst) line += ", then byte order";
  return line + " (/O=" + name + ").\n";
}
