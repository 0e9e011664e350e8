// The finder with the plain pair loop: every candidate pair is compared with
// CompareRecordedFiles. A reference for tests of the search; never installed.
#include <memory>

#include "dupehunt/run/run.h"
#include "platform/platform.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (!ProgramArguments(&argc, &argv)) return 1;
  FinderOptions preset;
  preset.search.pairLoopOnly = true;
  const std::unique_ptr<Platform> platform = NewSystemPlatform();
  return DupehuntMain(*platform, argc, argv, preset);
}
