// Groups that cross the boundary of a view: a file system that can show
// another's files (FUSE, NFS, SMB/CIFS, 9p, an overlay the run could not
// resolve). A file seen through it may be the very file that a copy outside
// it is, reached another way, so such a group is neither listed nor
// reclaimed.
#pragma once

#include <vector>

#include "dupehunt/decide/decisions.h"

class Reporter;
struct FileSystemViews;

// Hands every group on to next, but for one that holds files of two views
// (FileTable::View: a file seen through a view beside a file not seen
// through it, or through another): that one is left, with a warning through
// reporter, and each of its files is told to fates as left, for the reason
// the warning gives. The first such group of a view other than an overlay
// (which the walk warns of) warns of its file system first, once.
class ViewBoundary : public WholeGroups {
 public:
  // reclaim: the groups go to the reclaim, not to a delete list (the
  // warning's wording). views: the views, as the walks fill them in.
  // fates: nullptr, nowhere.
  ViewBoundary(WholeGroups* next, bool reclaim, const FileSystemViews* views, Reporter* reporter,
               DecisionSink* fates)
      : Next(next), Reclaiming(reclaim), Views(views), Warnings(reporter), Fates(fates) {}
  void TakeGroup(const std::vector<RecordedFile>& group) override;

 private:
  WholeGroups* const Next;
  const bool Reclaiming;
  const FileSystemViews* const Views;
  Reporter* const Warnings;
  DecisionSink* const Fates;
  std::vector<bool> Warned;  // by view - 1: its file system was warned of
};

// Whether group holds files of two views.
bool CrossesAView(const std::vector<RecordedFile>& group);
