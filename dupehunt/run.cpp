#include "dupehunt/run.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dupehunt/compare.h"
#include "dupehunt/decide.h"
#include "dupehunt/delete_list.h"
#include "dupehunt/file_table.h"
#include "dupehunt/json_report.h"
#include "dupehunt/progress.h"
#include "dupehunt/reclaim.h"
#include "dupehunt/search.h"
#include "dupehunt/sort_queue.h"
#include "dupehunt/text_log.h"
#include "dupehunt/walk.h"
#include "library/common.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

TLogOutput DupLog;

namespace {

// The version, as the banner shows it.
const char kProgramVersion[] = "1.0";
const char kBanner[] =
    "DUPEHUNT 1.0 - finds files with identical contents, byte by byte\n"
    "Written by the dupehunt developers; free to use, copy and share.\n";

// The options: "/", a letter (either case), "=" and a value. The usage text,
// the start-path test and the parser all read this table. An option that
// writes an output of its own (an OutputFile, a sink of the run's stream of
// decisions) is given once and names what it writes and how it is made.
struct OptionSpec {
  char letter;
  const char* form;              // as the usage shows it
  const char* help;              // nullptr: shown on the usage line, not among the options
  const char* output = nullptr;  // "JSON report": in the lines about its file
  const char* again = nullptr;   // the line for a second one
  std::unique_ptr<OutputFile> (*make)(Platform& platform) = nullptr;
};

const OptionSpec kOptions[] = {
    {'L', "/L=<dup_log>", "append the comparing log to dup_log (or /dev/stdout)"},
    {'D', "/D=<delete_list>", "write the extra copies to a new list for Purgon32", "Delete list",
     "Too many delete lists.\n"},
    {'R', "/R=clone|link", "replace the extra copies by shared extents or hard links"},
    {'K', "/K=<keep_dir>", "list no copy below keep_dir (repeatable)"},
    {'O', "/O=<order>",
     "the copy kept: start|first|oldest|newest|shortest|longest (default: start)"},
    {'X', "/X=<pattern>", "pass by names that match: * ? [...] (repeatable)"},
    {'H', "/H=on|off", "on: enter directories whose names begin with a dot (default: off)"},
    {'J', "/J=<json_report>", "write a JSON report of the run to a new file", "JSON report",
     "Too many JSON reports.\n", NewJsonReport},
};

// The usage text: how to start the program, an example with a start path as
// this system writes one, and the options of the table.
std::string UsageText() {
  std::string usage = "USAGE:   dupehunt <startpath> [<startpath>...] [/L=<dup_log>]\n";
  usage += std::string("EXAMPLE: dupehunt ") + ExampleStartPath() + " /L=dups.txt\n";
  const char* lead = "OPTIONS: ";
  for (const OptionSpec& option : kOptions) {
    if (option.help == nullptr) continue;
    std::string form = option.form;
    form.resize(18, ' ');
    usage += lead + form + option.help + "\n";
    lead = "         ";
  }
  return usage + "         --help, -h, /?    show this help; --version: show the banner\n";
}

// The options as a list for a line of text: "/L=, /D=, ... and /H=".
std::string OptionList() {
  std::string list;
  const size_t count = sizeof(kOptions) / sizeof(kOptions[0]);
  for (size_t k = 0; k < count; ++k) {
    if (k != 0) list += k + 1 == count ? " and " : ", ";
    list += std::string("/") + kOptions[k].letter + "=";
  }
  return list;
}

// Keeps text for a line of output: control bytes escaped.
class Shown {
 public:
  explicit Shown(const char* text) : Text(ShowableText(text)) {}
  const char* c_str() const { return Text.c_str(); }

 private:
  std::string Text;
};

TOutput& operator<<(TOutput& out, const Shown& text) { return out << text.c_str(); }

// Shows why failure happened on a line "Reason: " of its own (the message
// of the failure, as a sentence; nothing when it has none).
void ShowReason(const Status& failure) {
  std::string why = failure.message();
  if (why.empty()) return;
  if (why[0] >= 'a' && why[0] <= 'z') why[0] = static_cast<char>(why[0] - 'a' + 'A');
  Out << "Reason: " << Shown(why.c_str()) << ".\n";
}

// Shows "Error opening file: " name and, on a line of its own, why.
void ErrorOpening(const char* name, const Status& failure) {
  Out << "Error opening file: " << Shown(name) << "\n";
  ShowReason(failure);
}

// The value of the option "/" letter "=" (the letter in either case), or
// nullptr when argument is not that option.
const char* OptionValue(const char* argument, char letter) {
  const char lower = static_cast<char>(letter - 'A' + 'a');
  if (argument[0] != '/' || (argument[1] != letter && argument[1] != lower)) return nullptr;
  return argument[2] == '=' ? argument + 3 : nullptr;
}

// The table's option that argument is, or nullptr (a start path); *value
// then holds what follows its "=".
const OptionSpec* OptionOf(const char* argument, const char** value) {
  for (const OptionSpec& option : kOptions) {
    *value = OptionValue(argument, option.letter);
    if (*value != nullptr) return &option;
  }
  return nullptr;
}

// True when an argument is not one of the options: a start path. Without
// one nothing is opened, so no log section and no list are made.
bool HasStartPath(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    if (OptionOf(argv[i], &value) == nullptr) return true;
  }
  return false;
}

// For a start path that could not be entered: a line that tells what it
// looks like when it looks like a mistyped option ("-r", "--delete=x",
// "/D" without its "=", "/Q=1" with a letter no option has); else "".
std::string LooksLikeAnOption(const char* path) {
  const bool letter = (path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z');
  std::string what;
  if (path[0] == '-' && path[1] != '\0') {
    what = " looks like an option";
  } else if (path[0] == '/' && letter && path[2] == '\0') {
    what = std::string(" looks like the option ") + path + "= without its =";
  } else if (path[0] == '/' && letter && path[2] == '=') {
    what = std::string(" looks like an option, but no option is /") + path[1] + "=";
  } else {
    return std::string();
  }
  return ShowableText(path) + what + "; the options are " + OptionList() +
         " (see dupehunt --help).\n";
}

// A line for an option's value that begins with "~": the shell expands ~
// only at the start of a word, not after "=". "" for any other value.
std::string TildeHint(char letter, const char* value) {
  if (value[0] != '~') return std::string();
  return std::string("The shell did not expand the ~ after /") + letter +
         "=: give the whole path, as in /" + letter + "=$HOME" +
         (value[1] == '/' || value[1] == '\0' ? ShowableText(value + 1) : std::string("/...")) +
         ".\n";
}

// True when the output file of the option letter (/D=, /J=) was begun at
// value; else shows why not: what ("Delete list") exists already, or the
// reason it could not be opened.
bool OutputBegun(const Status& begun, const char* what, char letter, const char* value) {
  if (begun.ok()) return true;
  if (begun.Is(StatusKind::kExists)) {
    Out << what << " already exists: " << Shown(value) << "\n";
  } else {
    ErrorOpening(value, begun);
    Out << TildeHint(letter, value).c_str();
  }
  return false;
}

enum class HelpRequest { kNone, kHelp, kVersion };

// What argument asks for: "--help", "-h" or "/?" the help, "--version" the
// banner. A directory of one of these names is reached as ./--help.
HelpRequest HelpRequested(const char* argument) {
  const std::string a = argument;
  if (a == "--help" || a == "-h" || a == "/?") return HelpRequest::kHelp;
  if (a == "--version") return HelpRequest::kVersion;
  return HelpRequest::kNone;
}

// True when an /H= value is on (set to true) or off.
bool ParseSwitch(const char* value, bool* on) {
  if (!SameWord(value, "on") && !SameWord(value, "off")) return false;
  *on = SameWord(value, "on");
  return true;
}

// Why the /R=, /O= and /H= options of the command line cannot be taken (a
// line for the user), or nullptr when they can: a value they do not take;
// two /R=, or one with a delete list, which would name files no longer
// copies.
const char* OptionsRefused(int argc, char** argv) {
  int reclaims = 0;
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    listing = listing || OptionValue(argv[i], 'D') != nullptr;
    KeepOrder order;
    const char* ordered = OptionValue(argv[i], 'O');
    if (ordered != nullptr && !ParseKeepOrder(ordered, &order))
      return "/O= takes start, first, oldest, newest, shortest or longest.\n";
    bool on = false;
    const char* switched = OptionValue(argv[i], 'H');
    if (switched != nullptr && !ParseSwitch(switched, &on)) return "/H= takes on or off.\n";
    const char* value = OptionValue(argv[i], 'R');
    if (value == nullptr) continue;
    ReclaimMode mode;
    if (!ParseReclaimMode(value, &mode)) return "/R= takes clone or link.\n";
    ++reclaims;
  }
  if (reclaims > 1) return "Too many reclaim modes.\n";
  if (reclaims == 1 && listing) return "/R= and /D= exclude each other.\n";
  return nullptr;
}

// Makes path the current directory, and the drive it names the current
// drive; the failure (nothing changed) when it cannot be entered.
Status EnterPath(Platform& platform, const char* path) {
  const Status entered = platform.ChangeDir(path);
  if (!entered.ok()) return entered;
  if (path[0] != '\0' && path[1] == ':') {
    char letter = path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    (void)platform.ChangeDrive(letter - 64);
  }
  return Status::Ok();
}

// The whole physical path of the directory dir, found as a start path's is:
// by entering it, and its identity unless identity is nullptr. kNoMemory
// when memory is short; kNotFound when it cannot be entered or its path or
// identity read.
Status ResolveDirectory(Platform& platform, const char* dir, std::string* physical,
                        FileIdentity* identity = nullptr) {
  const Result<FileHandle> savedDir = platform.SaveCurrentDir();
  const int savedDrive = platform.CurrentDrive();
  bool resolved = false;
  Status failure = Status::Error(StatusKind::kNotFound);
  const Status entered = savedDir.ok() ? EnterPath(platform, dir) : savedDir.status();
  if (entered.Is(StatusKind::kNoMemory)) failure = entered;
  if (savedDir.ok() && entered.ok()) {
    Result<std::string> current = platform.CurrentDir();
    resolved = current.ok();
    if (resolved) *physical = current.Take();
    if (current.status().Is(StatusKind::kNoMemory)) failure = current.status();
    if (identity != nullptr) {
      bool whole = false;
      const std::vector<FileIdentity> chain = platform.CurrentDirChain(&whole);
      resolved = resolved && !chain.empty();
      if (!chain.empty()) *identity = chain.front();
    }
    // Without the way back, later relative paths would be taken from here.
    if (!platform.RestoreCurrentDir(*savedDir).ok()) resolved = false;
    (void)platform.ChangeDrive(savedDrive);
  }
  return resolved ? Status::Ok() : failure;
}

// Where a file named name lies, for telling two names of one file apart:
// the physical path of its directory and its last name; the name as given
// when its directory cannot be entered (nothing can be made there then).
// kNoMemory when memory is short.
Result<std::string> PlaceOf(Platform& platform, const char* name) {
  const char* separator = std::strrchr(name, kPathSeparator);
  const std::string last = separator != nullptr ? separator + 1 : name;
  if (last.empty() || last == "." || last == "..") return std::string(name);
  std::string dir = separator == nullptr ? "." : std::string(name, separator);
  if (dir.empty()) dir.assign(1, kPathSeparator);  // "/x": the root
  std::string physical;
  const Status resolved = ResolveDirectory(platform, dir.c_str(), &physical);
  if (resolved.Is(StatusKind::kNoMemory)) return resolved;
  if (!resolved.ok()) return std::string(name);
  if (physical.empty() || physical.back() != kPathSeparator) physical += kPathSeparator;
  return physical + last;
}

// The options that write a file of their own (/L=, /D=, /J=): when two of
// them name one file (the same name, or two spellings of one directory and
// name), a line that says which; else "" (or kNoMemory). Nothing is opened
// or made to find out. The same option given twice is told apart by its
// own rule.
Result<std::string> OutputsOnOneName(Platform& platform, int argc, char** argv) {
  struct Output {
    const OptionSpec* option;
    const char* argument;
    std::string place;
  };
  std::vector<Output> seen;
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    const OptionSpec* option = OptionOf(argv[i], &value);
    if (option == nullptr || (option->letter != 'L' && option->output == nullptr)) continue;
    Result<std::string> place = PlaceOf(platform, value);
    if (!place.ok()) return place.status();
    Output output{option, argv[i], place.Take()};
    for (const Output& earlier : seen) {
      if (earlier.option == option || earlier.place != output.place) continue;
      return ShowableText(earlier.argument) + " and " + ShowableText(argv[i]) +
             " name the same file.\n";
    }
    seen.push_back(std::move(output));
  }
  return std::string();
}

// Closes and deletes the run's temporary file and forgets its name.
void RemoveTempFile(FileTable* table) {
  table->RemoveTempFile();
  RegisterTempFile(nullptr);
}

// A signal that ends the process deletes the run's temporary file; false
// when memory is short to keep its name for that.
bool WatchTempFile(FileTable* table) { return RegisterTempFile(table->TempName()); }

// Releases what the run holds outside its objects: the temporary file.
void EndRun(FileTable* table) { RemoveTempFile(table); }

// Shows why the run stops (a line of its own) and tells the stream of its
// decisions, unless nullptr.
void ShowStop(const std::string& message, DecisionSink* decisions) {
  Out << message.c_str() << "\n";
  if (decisions != nullptr) decisions->Stopped(message);
}

// Ends a run whose table could not be written (or read back) whole.
int FailOnTempFile(FileTable* table, DecisionSink* decisions) {
  ShowStop(std::string("Fatal error: unable to write or read back the temp file ") +
               Shown(table->TempName() != nullptr ? table->TempName() : "").c_str() +
               " (disk full?)",
           decisions);
  EndRun(table);
  return kExitTempFileFailed;
}

// The run cannot come back to where it started, and a later start path
// would be taken from inside the last one walked.
Status LostTheWayBack() {
  const char kLost[] = "Unable to return to the directory the scan started in.";
  Out << kLost << "\n";
  return Status::Error(StatusKind::kNotFound, kLost);
}

// Tells that path, a start path, cannot be entered: "Path not found.",
// after a line on what it looks like when it looks like a mistyped option,
// and before the system's reason when something has that name.
Status StartPathNotFound(const char* path, const Status& entered) {
  Out << "Scanning path: " << Shown(path) << "\n"
      << LooksLikeAnOption(path).c_str() << "Path not found.\n";
  if (!entered.Is(StatusKind::kNotFound)) ShowReason(entered);
  return Status::Error(StatusKind::kNotFound, "Path not found: " + ShowableText(path));
}

// Enters every start path and comes back, before anything is walked, so
// that a path that cannot be entered is told before a long walk of the
// others: kNotFound once it is told (or the way back is lost), else ok. A
// single start path is tried by its walk, which nothing comes before, and
// needs no way back.
Status CheckStartPaths(Platform& platform, char** startPaths) {
  if (startPaths[0] == nullptr || startPaths[1] == nullptr) return Status::Ok();
  const Result<FileHandle> savedDir = platform.SaveCurrentDir();
  // Without a way back the walk finds out for itself, path by path.
  if (!savedDir.ok()) return Status::Ok();
  const int savedDrive = platform.CurrentDrive();
  for (char** path = startPaths; *path != nullptr; ++path) {
    const Status entered = EnterPath(platform, *path);
    if (!entered.ok()) return StartPathNotFound(*path, entered);
    const bool back = platform.RestoreCurrentDir(*savedDir).ok();
    (void)platform.ChangeDrive(savedDrive);
    if (!back) {
      Out << "Scanning path: " << Shown(*path) << "\n";
      return LostTheWayBack();
    }
  }
  return Status::Ok();
}

// Walks every start path into table: kNotFound when one cannot be entered
// (or, with more to come, the way back is lost), else the Status of the walk
// that stopped (kAborted on ESC, the table's failure, kNoMemory), or success.
Status WalkStartPaths(char** startPaths, const WalkOptions& options, FileTable* table,
                      RunProgress* progress, Reporter* reporter) {
  Platform& platform = table->System();
  for (char** path = startPaths; *path != nullptr; ++path) {
    const bool more = path[1] != nullptr;
    const Result<FileHandle> savedDir = platform.SaveCurrentDir();
    const int savedDrive = platform.CurrentDrive();
    if (more && !savedDir.ok()) return LostTheWayBack();
    const Status entered = EnterPath(platform, *path);
    if (!entered.ok()) return StartPathNotFound(*path, entered);
    Out << "Scanning path: " << Shown(*path) << "\n";
    const Status walked = ScanDirectory(table, options, progress, reporter);
    const bool back = savedDir.ok() && platform.RestoreCurrentDir(*savedDir).ok();
    (void)platform.ChangeDrive(savedDrive);
    if (!walked.ok()) return walked;
    if (more && !back) return LostTheWayBack();
  }
  return Status::Ok();
}

// Adds to walk the layers of every resolved overlay that the start paths
// reach, to be passed by: each file is found once, not also through the
// overlay. The others the walk tells apart when it meets them. kNoMemory
// when memory is short.
Status PassOverlayLayers(Platform& platform, char** startPaths, WalkOptions* walk) {
  const Result<std::vector<OverlayMount>> read = platform.ReadOverlayMounts();
  walk->mountTableRead = read.ok();
  if (!read.ok() || read->empty()) return Status::Ok();
  const std::vector<OverlayMount>& mounts = *read;
  std::vector<std::string> starts;
  for (char** path = startPaths; *path != nullptr; ++path) {
    std::string physical;
    const Status resolved = ResolveDirectory(platform, *path, &physical);
    if (resolved.Is(StatusKind::kNoMemory)) return resolved;
    if (resolved.ok()) starts.push_back(physical);
  }
  PassLayersOfOverlaysReached(mounts, starts, walk);
  return Status::Ok();
}

// The run proper, on its own table, buffers and progress: an exit code, or
// the Status of a fatal condition.
Result<int> Run(Platform& platform, char** startPaths, const FinderOptions& options,
                RunProgress* progress) {
  FileTable table(platform, options.tableCapacity);
  OwnedCompareBuffers buffers;
  Status made = table.Allocate();
  if (made.ok()) made = buffers.Allocate();
  if (!made.ok()) return made;

  const Status created = table.CreateTempFile(options.programDir);
  if (created.Is(StatusKind::kNoMemory)) return created;
  if (!created.ok()) {
    ShowStop(std::string("Unable to open temp file: ") +
                 Shown(table.TempName() != nullptr ? table.TempName() : "(none)").c_str() + "!",
             options.decisions);
    EndRun(&table);
    return kExitTempFileFailed;
  }
  if (!WatchTempFile(&table)) {
    EndRun(&table);
    return Status::Error(StatusKind::kNoMemory);
  }

  Out << "Hit <ESC> to abort.\n";
  WalkOptions walk = options.walk;
  FileSystemViews views;
  if (walk.views == nullptr) walk.views = &views;
  Status walked = CheckStartPaths(platform, startPaths);
  if (walked.ok()) {
    const Status passed = PassOverlayLayers(platform, startPaths, &walk);
    if (!passed.ok()) {
      EndRun(&table);
      return passed;
    }
    walked = WalkStartPaths(startPaths, walk, &table, progress, options.reporter);
  }
  if (walked.Is(StatusKind::kNotFound)) {
    if (options.decisions != nullptr) options.decisions->Stopped(walked.message());
    EndRun(&table);
    return kExitPathNotFound;
  }
  if (walked.Is(StatusKind::kFull) || walked.Is(StatusKind::kNoMemory)) {
    EndRun(&table);
    return walked;
  }
  if (walked.Is(StatusKind::kFailed)) return FailOnTempFile(&table, options.decisions);

  if (!walked.Is(StatusKind::kAborted)) {
    if (!table.Flush().ok()) return FailOnTempFile(&table, options.decisions);
    Out << "Total: " << table.Count() << " file(s)\n";
    SearchRun search;
    search.table = &table;
    search.progress = progress;
    search.buffers = buffers.Get();
    search.decisions = options.decisions;
    search.reporter = options.reporter;
    search.pairLoopOnly = options.search.pairLoopOnly;
    search.readers = options.search.readers;
    const Status searched = FindDuplicates(search);
    if (searched.Is(StatusKind::kFailed)) return FailOnTempFile(&table, options.decisions);
    if (searched.Is(StatusKind::kNoMemory)) {
      EndRun(&table);
      return searched;
    }
  }

  EndRun(&table);
  Out << (progress->Aborted() ? "Aborted by user!\n" : "Done.\n");
  return 0;
}

// The directory of the program's own path; "" when it names none.
std::string ProgramDir(const char* programPath) {
  if (programPath == nullptr) return std::string();
  std::string dir(programPath);
  GetFileDir(programPath, &dir[0]);
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

// Standard output redirected without a log: the report went to the terminal,
// not where the user looks for it; one line says how to have it there.
void ExplainRedirect() {
  if (!ConsoleIsTerminal() || !StdOutRedirected()) return;
  Out << "The report went to the terminal only: /L=<file> appends it to a file";
  if (const char* name = StdOutPath()) Out << ", /L=" << name << " writes it to standard output";
  Out << ".\n";
}

// The text of a fatal condition's report, after "[EXECUTION ERROR]".
std::string FatalReport(const Status& status) {
  switch (status.kind()) {
    case StatusKind::kFull:
      // The message says how many files the table held.
      return "Fatal error: too many files!\n" + status.message();
    case StatusKind::kExists:
      return status.message();
    default:
      return "Not enough memory! I need about 256 kb.\n";
  }
}

// The exit code of a fatal condition.
int FatalExitCode(const Status& status) {
  switch (status.kind()) {
    case StatusKind::kFull:
      return kExitTooManyFiles;
    case StatusKind::kExists:
      return kExitLogAttachedTwice;
    default:
      return kExitNoMemory;
  }
}

// The finder from its arguments to its exit code; a fatal condition (a full
// table, a want of memory, a log attached twice) is returned as its Status,
// once the list, the reclaim and the run are released.
Result<int> Finder(Platform& platform, int argc, char** argv, const FinderOptions& preset) {
  // Asked for help or the version, wherever among the arguments: the answer
  // goes to standard output, where a pipe or a pager can take it.
  for (int i = 1; i < argc; ++i) {
    const HelpRequest request = HelpRequested(argv[i]);
    if (request == HelpRequest::kNone) continue;
    StdOut << kBanner;
    if (request == HelpRequest::kHelp) StdOut << UsageText().c_str();
    StdOutFlush();
    return 0;
  }

  Out << kBanner;
  if (!HasStartPath(argc, argv)) {
    Out << UsageText().c_str();
    return 1;
  }
  if (const char* refused = OptionsRefused(argc, argv)) {
    Out << refused << UsageText().c_str();
    return 1;
  }
  // Two outputs on one file would make one and refuse the other: none is
  // opened then.
  const Result<std::string> sameFile = OutputsOnOneName(platform, argc, argv);
  if (!sameFile.ok()) return sameFile.status();
  if (!sameFile->empty()) {
    Out << sameFile->c_str();
    return 1;
  }

  char* startPaths[kMaxStartPaths + 1];
  int pathCount = 0;
  const char* logName = nullptr;
  FinderOptions options = preset;
  options.programDir = ProgramDir(argc > 0 ? argv[0] : nullptr);
  // The reads in flight, when the environment sets them: the walk's threads
  // then read from its start.
  std::string readers;
  if (options.search.readers == 0 && GetEnvironment("DUPEHUNT_READERS", &readers)) {
    options.search.readers = ReadersAskedFor(readers.c_str());
    if (options.walk.readers == 0) options.walk.readers = WalkThreadsFor(options.search.readers);
  }
  KeepRules keepRules;
  ConsoleReporter console;
  // The stream of the run's decisions: the text log first, then the outputs
  // the options ask for.
  DecisionSinks stream;
  TextLog textLog;
  stream.Add(&textLog);
  StreamedWarnings reporter(&console, &stream);
  options.reporter = &reporter;
  // The outputs of their own files, by their place in the table of options.
  std::unique_ptr<OutputFile> outputs[sizeof(kOptions) / sizeof(kOptions[0])];
  std::vector<std::string> optionsGiven;
  DeleteList list(platform, &reporter, options.programDir);
  bool listing = false;
  ReclaimMode reclaimMode = ReclaimMode::kLink;
  bool reclaiming = false;
  std::vector<const char*> protectedDirs;
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    const OptionSpec* option = OptionOf(argv[i], &value);
    if (option == nullptr) {
      if (pathCount == kMaxStartPaths) {
        Out << "Too many paths.\n";
        return 1;
      }
      startPaths[pathCount++] = argv[i];
      continue;
    }
    optionsGiven.push_back(argv[i]);
    if (option->make != nullptr) {
      std::unique_ptr<OutputFile>& output = outputs[option - kOptions];
      if (output != nullptr) {
        Out << option->again;
        return 1;
      }
      output = option->make(platform);
      if (output == nullptr) return Status::Error(StatusKind::kNoMemory);
      const Status begun = output->Begin(value);
      if (begun.Is(StatusKind::kNoMemory)) return begun;
      if (!OutputBegun(begun, option->output, option->letter, value)) return 2;
      continue;
    }
    switch (option->letter) {
      case 'L': {
        DupLog.UsePlatform(platform);
        const Status attached = DupLog.AppendFile(value);
        if (attached.Is(StatusKind::kExists)) return attached;
        if (!attached.ok()) {
          ErrorOpening(value, attached);
          Out << TildeHint('L', value).c_str();
          return 2;
        }
        logName = value;
        break;
      }
      case 'D': {
        if (listing) {
          Out << option->again;
          return 1;
        }
        // Refused when anything has the name: an old list is never taken for
        // this run's. The list is no OutputFile: the keep rules, the reclaim
        // that excludes it and the lines after "Done." are the run's.
        const Status begun = list.Begin(value);
        if (begun.Is(StatusKind::kNoMemory)) return begun;
        if (!OutputBegun(begun, option->output, 'D', value)) return 2;
        listing = true;
        break;
      }
      case 'R':
        reclaiming = ParseReclaimMode(value, &reclaimMode);
        break;
      case 'K':
        if (protectedDirs.size() == kMaxProtectedDirs) {
          Out << "Too many protected paths.\n";
          return 1;
        }
        protectedDirs.push_back(value);
        break;
      case 'O': {
        KeepOrder order = KeepOrder::kStart;
        if (ParseKeepOrder(value, &order)) keepRules.SetOrder(order);
        break;
      }
      case 'H':
        (void)ParseSwitch(value, &options.walk.dotDirectories);
        break;
      default:  // 'X'
        if (options.walk.excludedNames.size() == kMaxExcludedNames) {
          Out << "Too many patterns.\n";
          return 1;
        }
        options.walk.excludedNames.push_back(value);
        break;
    }
  }
  startPaths[pathCount] = nullptr;

  for (const char* dir : protectedDirs) {
    std::string physical;
    FileIdentity identity;
    const Status resolved = ResolveDirectory(platform, dir, &physical, &identity);
    if (resolved.Is(StatusKind::kNoMemory)) return resolved;
    if (!resolved.ok()) {
      Out << "Protected path: " << Shown(dir) << "\n"
          << TildeHint('K', dir).c_str() << "Path not found.\n";
      return kExitPathNotFound;
    }
    options.walk.protectedDirs.push_back(identity);
    // Its files reached through a mount of one of its subdirectories too.
    for (const FileIdentity& mounted : platform.MountedWithin(physical, identity))
      options.walk.protectedDirs.push_back(mounted);
    options.walk.protectedPaths.push_back(physical);
  }

  bool reporting = false;  // an output tells the copy each group keeps
  for (const std::unique_ptr<OutputFile>& output : outputs) reporting = reporting || output;
  if (listing || reclaiming || reporting) {
    // The copy kept depends on what was found where, never on the order the
    // file system lists names in.
    std::vector<std::string> starts;
    for (int k = 0; k < pathCount; ++k) {
      std::string physical;
      const Status resolved = ResolveDirectory(platform, startPaths[k], &physical);
      if (resolved.Is(StatusKind::kNoMemory)) return resolved;
      starts.push_back(physical);
    }
    keepRules.SetStartPaths(std::move(starts));
    if (RunByAdministrator()) keepRules.PreferAdministrator(&platform);
  }
  Reclaim reclaim(platform, reclaimMode, &reporter, options.programDir);
  // The views the walks meet, which the decide step names in its warnings.
  FileSystemViews views;
  options.walk.views = &views;
  // The decide step, then the outputs of decided groups: the list or the
  // reclaim, and the table's outputs, each of them also a sink of the run's
  // stream.
  DecisionSinks decided;
  const GroupAction action = reclaiming ? GroupAction::kReclaim
                             : listing  ? GroupAction::kList
                                        : GroupAction::kNone;
  GroupDecider decide(platform, keepRules, action, &views, &reporter, &decided, options.programDir);
  if (listing || reclaiming || reporting) stream.Add(&decide);
  if (listing) decided.Add(&list);
  if (reclaiming) decided.Add(&reclaim);
  for (const std::unique_ptr<OutputFile>& output : outputs) {
    if (output == nullptr) continue;
    decided.Add(output->Sink());
    stream.Add(output->Sink());
  }
  stream.RunBegins(kProgramVersion, std::vector<std::string>(startPaths, startPaths + pathCount),
                   optionsGiven);
  options.decisions = &stream;
  uint64_t leftovers = 0;  // temporary names an interrupted reclaim left
  options.walk.leftovers = &leftovers;
  const Result<RunEnd> end = RunScan(platform, startPaths, options);
  if (!end.ok()) {
    std::string report = FatalReport(end.status());
    if (!report.empty() && report.back() == '\n') report.pop_back();
    stream.Stopped(report);
    (void)stream.RunEnds("fatal", FatalExitCode(end.status()), nullptr);
    return end.status();
  }
  int code = end->code;
  if (listing) {
    // Only a complete run has a list.
    if (code == 0 && !end->aborted) {
      const Status committed = list.Commit(&stream);
      if (committed.Is(StatusKind::kNoMemory)) return committed;
      if (committed.ok()) {
        Out << "Listed: " << static_cast<unsigned long long>(list.Names()) << " file(s), "
            << BytesForPeople(list.Bytes()).c_str() << ", in " << Shown(list.WholeName().c_str())
            << "\n";
        if (list.KeptBelowProtected() != 0) {
          Out << "Not listed: " << static_cast<unsigned long long>(list.KeptBelowProtected())
              << " more cop" << (list.KeptBelowProtected() == 1 ? "y" : "ies") << " below /K=, "
              << BytesForPeople(list.KeptBelowProtectedBytes()).c_str()
              << ", counted in Waste bytes.\n";
        }
        Out << list.LeftOutLine().c_str() << keepRules.Describe().c_str();
        stream.ListWritten(list.WholeName(), list.Names(), list.Bytes());
      } else {
        code = kExitListNotWritten;
      }
    } else {
      list.Discard();
    }
  }
  // Only a complete run changes files.
  if (reclaiming && code == 0 && !end->aborted) {
    // From here SIGINT, SIGTERM and SIGHUP stop the reclaim between two
    // copies, and what it did is still shown and reported.
    HoldEndingSignals();
    const Status reclaimed = reclaim.Run(&stream);
    if (reclaimed.Is(StatusKind::kNoMemory)) return reclaimed;
    if (!reclaimed.ok()) code = kExitCopiesLeft;
    stream.Reclaimed(reclaimMode == ReclaimMode::kLink ? "link" : "clone", reclaim.Counts());
    Out << keepRules.Describe().c_str();
  }
  if (!DupLog.Close().ok()) {
    reporter.Warn("the log file " + ShowableText(logName) +
                  " is incomplete: writing to it failed.");
    if (code == 0) code = kExitLogIncomplete;
  }
  // Without a terminal the report is on standard error, and may be all the
  // record of the run there is.
  if (ConsoleWriteFailed()) {
    reporter.Warn(std::string("the report on ") +
                  (ConsoleIsTerminal() ? "the terminal" : "standard error") +
                  " is incomplete: writing to it failed.");
    if (code == 0) code = kExitConsoleIncomplete;
  }
  if (code == 0 && !end->aborted && leftovers != 0) code = kExitLeftoverFound;
  const char* outcome = end->aborted ? "aborted" : end->code == 0 ? "completed" : "stopped";
  // The process ends by the signal once the report is written.
  if (const int signal = EndingSignalHeld()) {
    stream.Stopped(std::string("Reclaim stopped by ") + EndingSignalName(signal) + ": " +
                   std::to_string(reclaim.Counts().notTried) + " file(s) left as they were.");
    code = ExitCodeOfSignal(signal);
    outcome = "stopped";
  }
  if (!stream.RunEnds(outcome, code, &reporter) && code == 0) code = kExitReportNotWritten;
  if (logName == nullptr) ExplainRedirect();
  return code;
}

// Ends the program on a fatal condition, with its report and code.
[[noreturn]] void EndOnFatal(const Status& status) {
  const char* const kEnd = nullptr;
  ExitProgram(FatalExitCode(status), FatalReport(status).c_str(), kEnd);
}

}  // namespace

Result<RunEnd> RunScan(Platform& platform, char** startPaths, const FinderOptions& options) {
  RunProgress progress;
  ConsoleReporter console;
  FinderOptions withReporter = options;
  if (withReporter.reporter == nullptr) withReporter.reporter = &console;
  const Result<int> code = Run(platform, startPaths, withReporter, &progress);
  if (!code.ok()) return code.status();
  RunEnd end;
  end.code = *code;
  end.aborted = progress.Aborted();
  return end;
}

int DupehuntMain(Platform& platform, int argc, char** argv, const FinderOptions& preset) {
  InstallSignalCleanup();
  const Result<int> code = Finder(platform, argc, argv, preset);
  if (!code.ok()) EndOnFatal(code.status());
  if (const int signal = EndingSignalHeld()) EndBySignal(signal);
  // What was shown after the report was written is no less the record.
  if (*code == 0 && ConsoleWriteFailed()) return kExitConsoleIncomplete;
  return *code;
}
