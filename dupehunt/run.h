// The finder's entry and the driver of one run.
#pragma once

#include "dupehunt/file_table.h"
#include "dupehunt/search.h"
#include "dupehunt/walk.h"
#include "library/output.h"

constexpr int kMaxStartPaths = 127;
// Most /K= directories and /X= patterns on one command line.
constexpr int kMaxProtectedDirs = 127;
constexpr int kMaxExcludedNames = 32;

// The finder's report stream: console, and the /L= log file.
extern TLogOutput DupLog;
extern int ArgCount;
extern char** ArgVector;

// Exit codes of a run that ends without ExitProgram.
constexpr int kExitLogIncomplete = 3;
// The run completed but its delete list (/D=) could not be written.
constexpr int kExitListNotWritten = 3;
// The temporary file could not be made, written or read back.
constexpr int kExitTempFileFailed = 4;
// A start path could not be entered: nothing was compared.
constexpr int kExitPathNotFound = 5;
// The run completed, but the reclaim (/R=) left copies as they were.
constexpr int kExitCopiesLeft = 6;
// Fatal conditions: RunScan ends the program with these through ExitProgram
// once its run has unwound.
constexpr int kExitTooManyFiles = 2;
constexpr int kExitNoMemory = 110;

// What a run does besides the log: the names its walk passes by (/X=), and
// where its complete groups go (the /D= list; nullptr: nowhere).
struct FinderOptions {
  WalkOptions walk;
  GroupSink* groups = nullptr;
};

// Runs the scan of every start path (nullptr-terminated) and the search, on
// a table, buffers and progress of the run's own; sets the mirrors UserAbort
// and ChunkTick as it returns. Returns 0, kExitPathNotFound, or
// kExitTempFileFailed when the temporary file could not be made, written or
// read back. A full table or a want of memory ends the program through
// ExitProgram (kExitTooManyFiles, kExitNoMemory) after the run has unwound.
int RunScan(Platform& platform, char** startPaths);
int RunScan(Platform& platform, char** startPaths, const FinderOptions& options);

// The finder's main, apart from the process entry.
// Its files are reached through platform.
int DupehuntMain(Platform& platform, int argc, char** argv);
