#include <memory>

#include "dupehunt/run/run.h"
#include "library/common.h"
#include "platform/platform.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (!ProgramArguments(&argc, &argv)) return 1;
  const std::unique_ptr<Platform> platform = NewSystemPlatform();
  const FinderEnd end = DupehuntMain(*platform, argc, argv);
  // The run has unwound: the process ends here, as it asks.
  const char* const kEnd = nullptr;
  if (end.fatal) ExitProgram(end.code, end.report.c_str(), kEnd);
  if (end.signal != 0) EndBySignal(end.signal);
  return end.code;
}
