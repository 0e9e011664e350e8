// The options most black-box tests give RunProgram, built in one place.
#pragma once

#include <string>
#include <vector>

#include "testing/pty_run.h"

// A run from cwd with tempDir as its temporary directory (empty: none set)
// and args as they are: for ProgramUnderTest::Run, the program's arguments.
RunOptions OptionsIn(const std::string& cwd, const std::string& tempDir,
                     std::vector<std::string> args);

// A run of program with args from cwd, with tempDir as its temporary
// directory (empty: none set); the words of runAs (OtherUser::prefix())
// come before the program's path. Everything else is as RunOptions has it:
// the caller adds keys, input, environment and the like.
RunOptions ProgramIn(const std::string& cwd, const std::string& tempDir, const std::string& program,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& runAs = {});

// The line that follows a delete list's or a reclaim's figures with the
// default order (/O=start), as the finder writes it when run by this
// process's user (the copies no other user can remove count for root only),
// CR LF ended.
std::string DefaultKeepLine();

// Gives a fault-injecting build its faults (DUPEHUNT_FAULTS); nothing when
// faults is empty.
void AddFaults(RunOptions* options, const std::string& faults);
