// The finder with the plain pair loop: every candidate pair is compared with
// CompareRecordedFiles. A reference for tests of the search; never installed.
#include <memory>

#include "dupehunt/run/run.h"
#include "library/common.h"
#include "platform/platform.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (!ProgramArguments(&argc, &argv)) return 1;
  FinderOptions preset;
  preset.search.pairLoopOnly = true;
  const std::unique_ptr<Platform> platform = NewSystemPlatform();
  const FinderEnd end = DupehuntMain(*platform, argc, argv, preset);
  // The run has unwound: the process ends here, as it asks.
  const char* const kEnd = nullptr;
  if (end.fatal) ExitProgram(end.code, end.report.c_str(), kEnd);
  if (end.signal != 0) EndBySignal(end.signal);
  return end.code;
}
