// Groups across the boundary of a view.
#include "dupehunt/decide/view_boundary.h"

#include <string>

#include "dupehunt/scan/walk.h"
#include "library/reporter.h"
#include "platform/text.h"

bool CrossesAView(const std::vector<RecordedFile>& group) {
  // Comparing each file with the first finds any second view; the caller must pass a nonempty
  // group.
  for (const RecordedFile& file : group)
    if (file.view != group.front().view) return true;
  return false;
}

void ViewBoundary::TakeGroup(const std::vector<RecordedFile>& group) {
  // Empty groups and groups of a single view pass on untouched.
  if (group.empty() || !CrossesAView(group)) {
    Next->TakeGroup(group);
    return;
  }
  // Named after the first view of the group; each file system warned of
  // once, at the first group that crosses it.
  ViewKind kind = ViewKind::kNone;
  for (const RecordedFile& file : group) {
    // Views are numbered from 1 into Views->seen; view 0 and numbers not yet in seen are skipped.
    if (file.view == 0 || Views == nullptr || file.view > Views->seen.size()) continue;
    const FileSystemViews::View& view = Views->seen[file.view - 1];
    if (kind == ViewKind::kNone) kind = view.kind;
    // Warned grows as the walks add views, so a view found later still gets its one warning.
    if (Warned.size() < Views->seen.size()) Warned.resize(Views->seen.size());
    if (view.kind == ViewKind::kOverlay || Warned[file.view - 1]) continue;
    Warned[file.view - 1] = true;
    Warnings->Warn("the file system of " + ShowableText(view.path.c_str()) +
                   " can show another's files (" + ViewKindName(view.kind) +
                   "): no group that holds its files and files outside it is listed or "
                   "reclaimed");
  }
  // The reason follows the kind of the first known view; kNone, when no file had one, is worded as
  // an overlay.
  const std::string why =
      kind == ViewKind::kOverlay || kind == ViewKind::kNone
          ? "it holds files seen through an overlay that cannot be resolved and files outside it"
          : std::string(
                "it holds files seen through a file system that can show another's "
                "files (") +
                ViewKindName(kind) + ") and files outside it";
  Warnings->Warn("nothing of the group of " + ShowableText(group.front().path.c_str()) + " is " +
                 (Reclaiming ? "reclaimed" : "listed") + ": " + why);
  // The group is warned of even when no fates are kept.
  if (Fates == nullptr) return;
  for (const RecordedFile& file : group) Fates->FileFate(file, Fate::kLeft, why);
}
