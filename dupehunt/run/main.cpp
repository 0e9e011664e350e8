#include <memory>

#include "dupehunt/run/run.h"
#include "platform/platform.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (!ProgramArguments(&argc, &argv)) return 1;
  const std::unique_ptr<Platform> platform = NewSystemPlatform();
  const int code = DupehuntMain(*platform, argc, argv);
  // The log's handle is the platform's: closed while the platform is there.
  (void)DupLog.Close();
  return code;
}
