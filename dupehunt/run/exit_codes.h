// The finder's exit codes, each under one name. README.md's table of exit
// codes tells the user the same.
#pragma once

// The command line is refused before anything is opened or walked: no start
// path, a value an option does not take, two outputs on one file, more than
// an option takes (start paths, /D=, /J=, /K=, /X=, /R=).
constexpr int kExitRefused = 1;
// The run cannot proceed: an output's file (/L=, /D=, /J=) cannot be opened
// or made, or (a fatal condition) the file table is full.
constexpr int kExitCannotProceed = 2;
// The run completed but one of its records is incomplete: the log file
// (/L=), the report on the terminal (or on standard error without one), the
// delete list (/D=, not written) or the JSON report (/J=).
constexpr int kExitOutputIncomplete = 3;
// The temporary file could not be made, written or read back.
constexpr int kExitTempFileFailed = 4;
// A start path or a protected directory could not be entered: nothing was
// compared.
constexpr int kExitPathNotFound = 5;
// The run completed, but the reclaim (/R=) left copies as they were.
constexpr int kExitCopiesLeft = 6;
// The run completed, but the walk found a temporary name (name.~N) that an
// interrupted reclaim left, and passed it by: it wants the user's look.
constexpr int kExitLeftoverFound = 7;
// Memory is short for an allocation the run cannot do without (a fatal
// condition).
constexpr int kExitNoMemory = 110;
// A second log attached to the stream (a fatal condition) ends the program
// with kExitLogAttachedTwice, 121 (library/output.h, which owns the
// stream). A signal held during the reclaim ends it by that signal
// (ExitCodeOfSignal).
