// The finder's command line: start paths and options ("/", a letter in
// either case, "=" and a value), read into the choices of one run.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dupehunt/decide/decisions.h"
#include "dupehunt/decide/keep_rules.h"
#include "dupehunt/outputs/reclaim.h"
#include "platform/platform.h"

constexpr int kMaxStartPaths = 127;
// Most /K= directories and /X= patterns on one command line.
constexpr int kMaxProtectedDirs = 127;
constexpr int kMaxExcludedNames = 32;

// An option that writes a file of its own (/L=, /D=, /J=), as given.
struct FileOption {
  char letter;
  const char* argument;  // the whole argument, as the user wrote it
  const char* value;     // its file's name
  // What the file is, for "... already exists": "Delete list".
  const char* what;
  // Makes the OutputFile it writes; nullptr: the run's own (log, list).
  std::unique_ptr<OutputFile> (*make)(Platform& platform);
};

// What a command line chooses, each option's value parsed and checked by
// its row of the options' table, and what refuses the command line.
struct CommandLine {
  // nullptr-terminated once read.
  std::vector<char*> startPaths;
  // Every option, as given, in order.
  std::vector<std::string> optionsGiven;
  // The options that write a file, every one given, in order.
  std::vector<FileOption> files;
  // How many of files come before the argument that countRefusal refuses:
  // those are opened before the refusal is told.
  size_t filesBeforeRefusal = 0;
  const char* logName = nullptr;
  const char* listName = nullptr;
  const char* reportName = nullptr;
  int reclaims = 0;
  ReclaimMode reclaimMode = ReclaimMode::kLink;
  KeepOrder keepOrder = KeepOrder::kStart;
  // /H=, when given.
  std::optional<bool> dotDirectories;
  std::vector<const char*> protectedDirs;
  std::vector<std::string> excludedNames;
  // The first value an option does not take, or a rule of the whole line
  // broken (two /R=, /R= with /D=): a line told before the usage and before
  // anything is opened; nullptr when none.
  const char* valueRefusal = nullptr;
  // The first argument one too many of its kind ("Too many paths."): told
  // once the files given before it are opened; nullptr when none.
  const char* countRefusal = nullptr;

  size_t StartPathCount() const { return startPaths.empty() ? 0 : startPaths.size() - 1; }
};

// Reads every argument after the program's name into line.
void ReadCommandLine(int argc, char** argv, CommandLine* line);

enum class HelpRequest { kNone, kHelp, kVersion };

// The first argument that asks for the help ("--help", "-h", "/?") or the
// banner ("--version"), wherever among the arguments. A directory of one of
// these names is reached as ./--help.
HelpRequest HelpAsked(int argc, char** argv);

// The usage text: how to start the program, an example with a start path as
// this system writes one, and the options of the table.
std::string UsageText();

// For a start path that could not be entered: a line that tells what it
// looks like when it looks like a mistyped option ("-r", "--delete=x",
// "/D" without its "=", "/Q=1" with a letter no option has); else "".
std::string LooksLikeAnOption(const char* path);

// A line for an option's value that begins with "~": the shell expands ~
// only at the start of a word, not after "=". "" for any other value.
std::string TildeHint(char letter, const char* value);
