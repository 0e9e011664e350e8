// Groups across the boundary of an overlay not resolved.
#include "dupehunt/overlay_boundary.h"

#include <string>

#include "library/reporter.h"
#include "platform/text.h"

namespace {

const char kAcrossOverlay[] =
    "it holds files seen through an overlay that cannot be resolved and files outside it";

}  // namespace

bool CrossesAnOverlay(const std::vector<RecordedFile>& group) {
  // Each file's view is compared with the first file's. One that differs is enough, and a group
  // that is all of one view passes on.
  for (const RecordedFile& file : group)
    if (file.view != group.front().view) return true;
  return false;
}

void OverlayBoundary::TakeGroup(const std::vector<RecordedFile>& group) {
  // The empty test comes first because CrossesAnOverlay reads front().
  if (group.empty() || !CrossesAnOverlay(group)) {
    Next->TakeGroup(group);
    return;
  }
  Warnings->Warn("nothing of the group of " + ShowableText(group.front().path.c_str()) + " is " +
                 (Reclaiming ? "reclaimed" : "listed") + ": " + kAcrossOverlay);
  // The warning is given even when there are no fates to tell.
  if (Fates == nullptr) return;
  for (const RecordedFile& file : group) Fates->FileFate(file, Fate::kLeft, kAcrossOverlay);
}
