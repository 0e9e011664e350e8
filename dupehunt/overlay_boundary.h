// Groups that cross the boundary of an overlay the run could not resolve:
// a file seen through it may be the very file that a copy outside it is,
// reached through its layer, so such a group is neither listed nor
// reclaimed.
#pragma once

#include <vector>

#include "dupehunt/decisions.h"

class Reporter;

// Hands every group on to next, but for one that holds a file seen through
// an overlay not resolved (a view, FileTable::View) beside a file not seen
// through it: that one is left, with a warning through reporter, and each
// of its files is told to fates as left, for the reason the warning gives.
class OverlayBoundary : public WholeGroups {
 public:
  // reclaim: the groups go to the reclaim, not to a delete list (the
  // warning's wording). fates: nullptr, nowhere.
  OverlayBoundary(WholeGroups* next, bool reclaim, Reporter* reporter, DecisionSink* fates)
      : Next(next), Reclaiming(reclaim), Warnings(reporter), Fates(fates) {}
  void TakeGroup(const std::vector<RecordedFile>& group) override;

 private:
  WholeGroups* const Next;
  const bool Reclaiming;
  Reporter* const Warnings;
  DecisionSink* const Fates;
};

// Whether group holds files of two views, one of them an overlay's.
bool CrossesAnOverlay(const std::vector<RecordedFile>& group);
