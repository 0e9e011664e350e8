// The process: its arguments and environment, the files an ending signal
// deletes, the signal handlers and the way out. One signal table per
// process, so free functions rather than Platform services.
#pragma once

#include <string>

// ---------------------------------------------------------------------------
// Process.

// Names, paths and arguments are UTF-8 on Win32 (converted exactly to and
// from the system's wide characters); on POSIX they are bytes as they are.

// Gives main's arguments as the program is to take them; the first call in
// main. On POSIX they stay as they are; on Win32 they are read again as
// UTF-8 (the run-time library's own are in the ANSI code page). false, after
// a message on standard output, when an argument has no exact UTF-8.
bool ProgramArguments(int* argc, char*** argv);
// The environment variable name: true with its value, false when it is not
// set (or on Win32 has no exact UTF-8).
bool GetEnvironment(const char* name, std::string* value);
// True when the process runs as the system's administrator (root on POSIX);
// false on Win32.
bool RunByAdministrator();
// A start path as this system's users write one, for examples in the help:
// ~/work on POSIX, c:\work on Win32.
const char* ExampleStartPath();

// The file named here is deleted when a signal (SIGINT, SIGTERM, SIGHUP) ends
// the process; nullptr forgets it. false when memory is short to keep the
// name (no file is registered then). The terminal is restored on those
// signals whether or not a file is registered.
bool RegisterTempFile(const char* path);
// Registers one more file to be deleted when such a signal ends the process.
// Returns a slot to forget it with ForgetCleanupFile, or -1 when all
// kMaxCleanupFiles slots are taken or memory is short. The name must stay
// valid wherever the current directory goes: give it whole.
constexpr int kMaxCleanupFiles = 4;
int RegisterCleanupFile(const char* path);
void ForgetCleanupFile(int slot);
// Installs the signal handlers that restore the terminal and delete the
// registered temporary file, and on POSIX ignores SIGPIPE and SIGXFSZ, so
// that a write to a closed pipe or past the file size limit fails like any
// other. Called once at the start of main.
void InstallSignalCleanup();
// Flushes the console and standard output, runs the exit-time functions and
// ends the process with code (the low 8 bits on POSIX).
[[noreturn]] void ProcessExit(int code);

// From this call on, SIGINT, SIGTERM and SIGHUP (on Win32 Ctrl-C and
// Ctrl-Break) no longer end the process: the first of them is kept for
// EndingSignalHeld, so that the work in hand is finished and told before
// the process ends by it (EndBySignal). SIGQUIT, and on Win32 the console
// window closed, still end it as before.
void HoldEndingSignals();
// The ending signal that came while they were held, or 0.
int EndingSignalHeld();
// The name of an ending signal, as a message shows it: "SIGTERM" (on Win32
// "Ctrl-C" or "Ctrl-Break").
const char* EndingSignalName(int signal);
// The exit code a shell shows for a process ended by signal: 128 + its
// number.
inline int ExitCodeOfSignal(int signal) { return 128 + signal; }
// Ends the process as signal does, once the console and standard output
// are flushed, the terminal restored and the registered files deleted: on
// POSIX by the signal itself; on Win32 with ExitCodeOfSignal. The exit-time
// functions do not run.
[[noreturn]] void EndBySignal(int signal);
