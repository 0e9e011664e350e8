/*
 * Builds the RunOptions that black-box tests pass to RunProgram. ProgramIn puts the command words
 * together and hands them to OptionsIn, which fills in args, cwd and tempDir. AddFaults adds one
 * environment entry, and DefaultKeepLine gives the finder's expected keep line.
 */
#include "testing/run_options.h"

#include <unistd.h>

#include <utility>

RunOptions OptionsIn(const std::string& cwd, const std::string& tempDir,
                     std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  options.cwd = cwd;
  options.tempDir = tempDir;
  return options;
}

RunOptions ProgramIn(const std::string& cwd, const std::string& tempDir, const std::string& program,
                     const std::vector<std::string>& args, const std::vector<std::string>& runAs) {
  // The runAs words come first, then the program, then its arguments: runAs {"a","b"}, program "p"
  // and args {"x"} give {"a","b","p","x"}.
  std::vector<std::string> words = runAs;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return OptionsIn(cwd, tempDir, std::move(words));
}

void AddFaults(RunOptions* options, const std::string& faults) {
  if (!faults.empty()) options->env.push_back({"DUPEHUNT_FAULTS", faults});
}

std::string DefaultKeepLine() {
  // The clause about copies no other user can remove appears only when this process's effective
  // uid is 0.
  return std::string("Kept: below /K=, ") +
         (geteuid() == 0 ? "one no other user can remove, " : "") +
         "the earliest start path, the oldest, the shortest path, then byte order (/O=start).\r\n";
}
