#include <memory>

#include "dupehunt/run/run.h"
#include "platform/platform.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (!ProgramArguments(&argc, &argv)) return 1;
  const std::unique_ptr<Platform> platform = NewSystemPlatform();
  return DupehuntMain(*platform, argc, argv);
}
