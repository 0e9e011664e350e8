/*
 * Entry point: reads the arguments through ProgramArguments, then runs DupehuntMain without the
 * pair-loop preset that literal_main.cpp passes.
 */
#include "dupehunt/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // The search never starts when the arguments can't be had; the exit code is then 1.
  if (!ProgramArguments(&argc, &argv)) return 1;
  return DupehuntMain(argc, argv);
}
