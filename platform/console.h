// The console and the standard streams: one terminal and one set of
// streams per process, so free functions rather than Platform services (the
// signal handlers restore the terminal mode these set).
#pragma once

#include <cstddef>

// ---------------------------------------------------------------------------
// Console device: the terminal the user sees, never standard output.
// On POSIX the controlling terminal /dev/tty, opened once at the first write.
// Without a terminal (cron, CI, ssh without -t) the writes go to standard
// error instead, so that nothing of the report is lost; with neither, they
// are dropped. No key is ever waiting without a terminal.

// Writes the bytes unchanged. Output may be buffered; it is flushed before
// every key poll, before anything goes to standard output and at exit.
void ConsoleWrite(const char* data, size_t size);
void ConsoleFlush();
// Flushes the console; true once any write to it failed (standard error a
// full disk or a closed pipe, the terminal gone): some of what was shown is
// lost. Writes dropped for want of any console are no failure.
bool ConsoleWriteFailed();

// True when console writes reach the terminal; false when they go to
// standard error or nowhere (then no spinner or progress line is drawn).
bool ConsoleIsTerminal();

// True when standard output is open on a file or a pipe, not a terminal.
bool StdOutRedirected();
// A name that opens standard output as a file ("/dev/stdout"), or nullptr
// where the system has none.
const char* StdOutPath();
// True when the open file of the handle number (FileHandle::Number) is the
// file, pipe or terminal that standard output is open on.
bool StdOutIsFileOf(long long number);

// Returns -1 when no key is waiting, else the key read without echo: 27 for a
// lone ESC; an escape sequence (arrow or function key) is one key, kOtherKey.
// At the first poll the terminal goes to non-canonical, no-echo input; it is
// restored at every way out of the process, signals included.
constexpr int kKeyEsc = 27;
constexpr int kOtherKey = 256;
int ConsolePollKey();

// ---------------------------------------------------------------------------
// Standard streams. Standard output is in text mode: LF goes out as CR LF.

void StdOutWrite(const char* data, size_t size);
void StdOutPutChar(char c);
void StdOutFlush();
// Buffered character input: 0..255, or -1 at the end of input.
int StdInGetChar();
