// The decide step: each group decided whole before the outputs see it.
#include "dupehunt/decide/decide.h"

#include "dupehunt/outputs/delete_list.h"
#include "dupehunt/scan/walk.h"
#include "dupehunt/search/file_reader.h"
#include "library/reporter.h"
#include "platform/text.h"

namespace {

// The files of a group held in memory; the rest are spilled.
constexpr size_t kHeldInMemory = 1024;

// What the looks of a group found, by place.
constexpr uint8_t kStill = 1;    // still the file compared
constexpr uint8_t kChanged = 2;  // a copy to list that changed

}  // namespace

// Clear comes first, so a spill left by the previous group is discarded and Files restarts at
// zero.
void HeldGroup::Begin(const RecordedFile& first) {
  Clear();
  Add(first);
}

void HeldGroup::Add(const RecordedFile& file) {
  // The first kHeldInMemory files stay in the vector; from the 1025th on, each is appended to the
  // spill file.
  if (InMemory.size() < kHeldInMemory) {
    InMemory.push_back(file);
  } else {
    // SpilledFrom is taken only at the group's first spilled file (Files then equals the in-memory
    // count), so Visit reads back this group's records from there.
    if (Files == InMemory.size()) SpilledFrom = Spill.End();
    Spill.Append(file, 0);
  }
  ++Files;
}

void HeldGroup::Clear() {
  InMemory.clear();
  // The spill is touched only when something was spilled, that is, when more than kHeldInMemory
  // files were added.
  if (Files > kHeldInMemory) Spill.Discard();
  Files = 0;
}

bool HeldGroup::Visit(const std::function<bool(size_t, const RecordedFile&)>& visit) const {
  // A visitor returning false stops the walk early, and that still counts as success; only a
  // failed read from the spill returns false, and Failure then says why.
  for (size_t k = 0; k < InMemory.size(); ++k)
    if (!visit(k, InMemory[k])) return true;
  if (Files == InMemory.size()) return true;
  SpillFile::Reader reader(Spill, SpilledFrom);
  RecordedFile file;
  uint8_t tag = 0;
  for (size_t k = InMemory.size(); k < Files; ++k) {
    // The tag read with each record is not used here; file is one local reused for every spilled
    // record, so a reference to it lasts only for that call.
    if (!reader.Next(&file, &tag)) return false;
    if (!visit(k, file)) return true;
  }
  return true;
}

// Both flags restart with each group; AnyProtected starts from the first file's own flag.
void GroupDecider::GroupBegins(const RecordedFile& first) {
  Group.Begin(first);
  AnyProtected = first.protectedCopy;
  CrossesView = false;
}

void GroupDecider::GroupFile(const RecordedFile& file) {
  // Views are compared with the first file's only: any file whose view number differs from it
  // makes the group cross.
  CrossesView = CrossesView || file.view != Group.First().view;
  AnyProtected = AnyProtected || file.protectedCopy;
  Group.Add(file);
}

bool GroupDecider::StillAsCompared(const RecordedFile& file) const {
  CheckedFile checked(ThePlatform);
  // Only an open that succeeds against the file's record counts as the file still being as
  // compared.
  return checked.Open(file).ok();
}

std::string GroupDecider::HoldAtView() {
  // Named after the first view of the group; each file system warned of
  // once, at the first group that crosses it.
  ViewKind kind = ViewKind::kNone;
  (void)Group.Visit([&](size_t, const RecordedFile& file) {
    // View numbers are 1-based indexes into Views->seen; view 0, no table, or a number past the
    // table is skipped.
    if (file.view == 0 || Views == nullptr || file.view > Views->seen.size()) return true;
    const FileSystemViews::View& view = Views->seen[file.view - 1];
    if (kind == ViewKind::kNone) kind = view.kind;
    // The table grows as walks add views, so Warned is resized to it before being indexed.
    if (Warned.size() < Views->seen.size()) Warned.resize(Views->seen.size());
    // Overlay views never get this warning; every other view gets it once per run, at the first
    // crossing group holding one of its files.
    if (view.kind == ViewKind::kOverlay || Warned[file.view - 1]) return true;
    Warned[file.view - 1] = true;
    Warnings->Warn("the file system of " + ShowableText(view.path.c_str()) +
                   " can show another's files (" + ViewKindName(view.kind) +
                   "): no group that holds its files and files outside it is listed or "
                   "reclaimed");
    return true;
  });
  // When no file had a known view, kind stays kNone and the overlay reason is given.
  const std::string why =
      kind == ViewKind::kOverlay || kind == ViewKind::kNone
          ? "it holds files seen through an overlay that cannot be resolved and files outside it"
          : std::string(
                "it holds files seen through a file system that can show another's "
                "files (") +
                ViewKindName(kind) + ") and files outside it";
  Warnings->Warn("nothing of the group of " + ShowableText(Group.First().path.c_str()) + " is " +
                 (Action == GroupAction::kReclaim ? "reclaimed" : "listed") + ": " + why);
  return why;
}

void GroupDecider::Tell(const DecidedGroup& head,
                        const std::function<void(size_t, DecidedFile*)>& decide) {
  Decided->DecidedGroupBegins(head);
  DecidedFile decided;
  (void)Group.Visit([&](size_t place, const RecordedFile& file) {
    // Reset for each file, so that fields set for one file never carry over to the next; file
    // points at Visit's reference, valid only during FileDecided.
    decided = DecidedFile();
    decided.file = &file;
    decide(place, &decided);
    Decided->FileDecided(decided);
    return true;
  });
  Decided->DecidedGroupEnds();
}

void GroupDecider::GroupEnds() {
  bool read = true;
  // Choose reads the whole group back; a failed spill read sets read to false.
  const KeepChoice choice = Rules.Choose(Group, AnyProtected, &read);
  if (!read) {
    // Without its files read back the group cannot be decided: it is
    // neither reported nor acted on.
    if (!SpillWarned) {
      Warnings->Warn("the group of " + ShowableText(Group.First().path.c_str()) +
                     " was not decided: " + Group.Failure().message());
    }
    SpillWarned = true;
    Group.Clear();
    return;
  }
  DecidedGroup head;
  head.size = Group.First().size;
  head.first = &Group.First();
  const auto keep = [&choice](size_t place, DecidedFile* decided) {
    // keptBy is "below /K=" for a protected copy, otherwise the measure the choice says decided
    // it.
    decided->kept = choice.Kept(place, *decided->file);
    if (decided->kept)
      decided->keptBy = decided->file->protectedCopy ? "below /K=" : choice.decidedBy;
  };
  const auto now = [](DecidedFile* decided, Fate fate, std::string why) {
    decided->told = FateTold::kNow;
    decided->fate = fate;
    decided->why = std::move(why);
  };
  // The copies the rules do not keep: none when every copy is protected.
  bool anyCopy = !AnyProtected;
  if (AnyProtected) {
    (void)Group.Visit([&](size_t, const RecordedFile& file) {
      // Visit stops at the first unprotected file, leaving anyCopy true; when every file is
      // protected, it ends false.
      anyCopy = !file.protectedCopy;
      return !anyCopy;
    });
  }
  // Precedence: no action only reports, then a crossed view, then a group of protected copies
  // only, then the action.
  if (Action == GroupAction::kNone) {
    Tell(head, keep);
  } else if (CrossesView) {
    const std::string why = HoldAtView();
    head.heldAtView = true;
    Tell(head, [&](size_t place, DecidedFile* decided) {
      keep(place, decided);
      now(decided, Fate::kLeft, why);
    });
  } else if (!anyCopy) {
    Tell(head, [&](size_t place, DecidedFile* decided) {
      keep(place, decided);
      now(decided, Fate::kKept, KeptBecause(*decided->file));
    });
  } else if (Action == GroupAction::kReclaim) {
    // Every copy is replaced by the preferred kept copy; the other kept
    // copies stay as they are whatever the reclaim does.
    RecordedFile keeper;
    (void)Group.Visit([&](size_t place, const RecordedFile& file) {
      if (place != choice.preferred) return true;
      // The preferred file is copied out because Visit's reference does not outlive the callback;
      // head.keeper points at this local copy through Tell.
      keeper = file;
      return false;
    });
    head.keeper = &keeper;
    Tell(head, [&](size_t place, DecidedFile* decided) {
      keep(place, decided);
      decided->keeper = place == choice.preferred;
      if (decided->keeper) {
        // The keeper's fate is left to the end with the default kKept; unkept copies are replaced
        // there; other kept copies are told now.
        decided->told = FateTold::kAtEnd;
      } else if (decided->kept) {
        now(decided, Fate::kKept, KeptBecause(*decided->file));
      } else {
        decided->told = FateTold::kAtEnd;
        decided->fate = Fate::kReplaced;
      }
    });
  } else {
    // The list: the kept copies still as compared, the preferred one first,
    // then each copy to list, each looked at once.
    Marks.assign(Group.Count(), 0);
    RecordedFile keeper, firstStill;
    // Count() stands for "none found".
    size_t keeperAt = Group.Count();
    size_t firstStillAt = Group.Count();
    (void)Group.Visit([&](size_t place, const RecordedFile& file) {
      // Only kept copies that still match their record can become the keeper; each is opened once
      // here.
      if (!choice.Kept(place, file) || !StillAsCompared(file)) return true;
      Marks[place] |= kStill;
      if (place == choice.preferred) {
        keeper = file;
        keeperAt = place;
      } else if (firstStillAt == Group.Count()) {
        firstStill = file;
        firstStillAt = place;
      }
      return true;
    });
    // When the preferred copy changed, the first unchanged kept copy in log order takes its place.
    if (keeperAt == Group.Count() && firstStillAt != Group.Count()) {
      keeper = firstStill;
      keeperAt = firstStillAt;
    }
    // No kept copy is unchanged, so the whole group is left.
    if (keeperAt == Group.Count()) {
      Warnings->Warn("nothing of the group of " + ShowableText(Group.First().path.c_str()) +
                     " is listed: the copy it keeps changed since the comparison");
      Tell(head, [&](size_t place, DecidedFile* decided) {
        keep(place, decided);
        now(decided, Fate::kLeft, kLeftKeptChanged);
      });
    } else {
      bool anyListed = false;
      (void)Group.Visit([&](size_t place, const RecordedFile& file) {
        if (choice.Kept(place, file)) return true;
        // The length is checked before any look, so a path that is too long is never opened and
        // gets no mark; no mark is what later selects kLeftTooLong.
        if (file.path.size() >= kLongestPath) {
          Warnings->Warn(ShowableText(file.path.c_str()) +
                         " is not listed: its path is too long for Purgon32");
        } else if (!StillAsCompared(file)) {
          Warnings->Warn(ShowableText(file.path.c_str()) +
                         " is not listed: it changed since the comparison");
          Marks[place] |= kChanged;
        } else {
          Marks[place] |= kStill;
          anyListed = true;
        }
        return true;
      });
      // With nothing to list, head.keeper stays nullptr and no file of the group is told at the
      // end.
      if (anyListed) head.keeper = &keeper;
      Tell(head, [&](size_t place, DecidedFile* decided) {
        keep(place, decided);
        const uint8_t marks = Marks[place];
        if (decided->kept) {
          decided->keeper = anyListed && place == keeperAt;
          // A kept copy that changed has no fate; nor has any when no copy
          // is left to list.
          if (anyListed && (marks & kStill) != 0) decided->told = FateTold::kAtEnd;
        } else if ((marks & kStill) != 0) {
          decided->told = FateTold::kAtEnd;
          decided->fate = Fate::kListed;
        } else {
          // An unkept copy without kStill was either changed (kChanged) or too long (no mark).
          now(decided, Fate::kLeft, (marks & kChanged) != 0 ? kLeftChanged : kLeftTooLong);
        }
      });
    }
  }
  // Also reached after every branch above, so each group's spill is released before the next
  // begins.
  Group.Clear();
}
