// The finder's entry and the driver of one run.
#pragma once

#include <string>

#include "dupehunt/run/exit_codes.h"
#include "dupehunt/scan/file_table.h"
#include "dupehunt/scan/walk.h"
#include "dupehunt/search/search.h"
#include "library/output.h"
#include "library/reporter.h"

// What a run does: what its walk passes by and protects (/X=, /K=), how it
// searches, where the stream of its decisions goes (the text log, and the
// /D= list, the /R= reclaim, the /J= report beside it; nullptr: the text log
// alone), where its temporary file may lie and the most files its table
// takes (it grows to that as memory allows).
struct FinderOptions {
  WalkOptions walk;
  SearchOptions search;
  DecisionSink* decisions = nullptr;
  // Where the stages' warnings go; nullptr: the console.
  Reporter* reporter = nullptr;
  // The program's own directory, for the temporary file when TEMP and TMP
  // name none; empty when the program's path names none.
  std::string programDir;
  uint32_t tableCapacity = kMaxFiles;
};

// How a run ended that the program goes on from: 0, kExitPathNotFound, or
// kExitTempFileFailed when the temporary file could not be made, written or
// read back; and whether ESC stopped it.
struct RunEnd {
  int code = 0;
  bool aborted = false;
};

// Runs the scan of every start path (nullptr-terminated) and the search, on
// a table, buffers and progress of the run's own. A full table (kFull) or a
// want of memory (kNoMemory) is returned as its Status once the run has
// unwound and its temporary file is gone; the entry point ends the program
// with it (kExitCannotProceed, kExitNoMemory).
Result<RunEnd> RunScan(Platform& platform, char** startPaths, const FinderOptions& options);

// How the finder ended, for its entry point, which ends the process by it
// once everything the run owned is released: a fatal condition through
// ExitProgram(code, report), an ending signal held during the reclaim by
// EndBySignal(signal), else a return of code.
struct FinderEnd {
  int code = 0;
  bool fatal = false;
  std::string report;  // fatal: what follows "[EXECUTION ERROR]"
  int signal = 0;      // an ending signal held; 0: none
};

// The finder's main, apart from the process entry. preset holds what the
// entry decides itself (the search's switch, the table's capacity); the rest
// of the options comes from the arguments.
FinderEnd DupehuntMain(Platform& platform, int argc, char** argv,
                       const FinderOptions& preset = FinderOptions());
