// The finder with the plain pair loop: every candidate pair is compared with
// CompareRecordedFiles. A reference for tests of the search; never installed.
#include "dupehunt/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (!ProgramArguments(&argc, &argv)) return 1;
  FinderOptions preset;
  preset.search.pairLoopOnly = true;
  return DupehuntMain(argc, argv, preset);
}
