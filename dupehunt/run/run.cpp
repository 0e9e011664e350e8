#include "dupehunt/run/run.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dupehunt/decide/decide.h"
#include "dupehunt/outputs/delete_list.h"
#include "dupehunt/outputs/json_report.h"
#include "dupehunt/outputs/reclaim.h"
#include "dupehunt/outputs/text_log.h"
#include "dupehunt/run/command_line.h"
#include "dupehunt/run/progress.h"
#include "dupehunt/scan/file_table.h"
#include "dupehunt/scan/walk.h"
#include "dupehunt/search/compare.h"
#include "dupehunt/search/search.h"
#include "dupehunt/search/sort_queue.h"
#include "library/common.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// The version, as the banner shows it.
const char kProgramVersion[] = "1.0";
const char kBanner[] =
    "DUPEHUNT 1.0 - finds files with identical contents, byte by byte\n"
    "Written by the dupehunt developers; free to use, copy and share.\n";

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
      const Result<DirChain> chain = platform.CurrentDirChain();
      resolved = resolved && chain.ok();
      if (chain.ok()) *identity = chain->identities.front();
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
Result<std::string> OutputsOnOneName(Platform& platform, const std::vector<FileOption>& files) {
  std::vector<std::string> places;
  for (size_t k = 0; k < files.size(); ++k) {
    Result<std::string> place = PlaceOf(platform, files[k].value);
    if (!place.ok()) return place.status();
    for (size_t earlier = 0; earlier < k; ++earlier) {
      if (files[earlier].letter == files[k].letter || places[earlier] != *place) continue;
      return ShowableText(files[earlier].argument) + " and " + ShowableText(files[k].argument) +
             " name the same file.\n";
    }
    places.push_back(place.Take());
  }
  return std::string();
}

// Shows why the run stops (a line of its own) and tells the stream of its
// decisions, unless nullptr.
void ShowStop(const std::string& message, DecisionSink* decisions) {
  Out << message.c_str() << "\n";
  if (decisions != nullptr) decisions->Stopped(message);
}

// The run's temporary file, from its creation on watched by the signal
// clean-up: closed, deleted and forgotten however the run ends.
class RunTempFile {
 public:
  explicit RunTempFile(FileTable* table) : Table(table) {}
  RunTempFile(const RunTempFile&) = delete;
  RunTempFile& operator=(const RunTempFile&) = delete;
  ~RunTempFile() { Remove(); }

  // Creates the file (where programDir is the fallback) and has an ending
  // signal delete it: 0, or kExitTempFileFailed once told why not; kNoMemory
  // as its Status.
  Result<int> Create(const std::string& programDir, DecisionSink* decisions) {
    const Status created = Table->CreateTempFile(programDir);
    if (created.Is(StatusKind::kNoMemory)) return created;
    if (!created.ok()) {
      ShowStop(std::string("Unable to open temp file: ") + Shown(NameOrNone()).c_str() + "!",
               decisions);
      return kExitTempFileFailed;
    }
    if (!RegisterTempFile(Table->TempName())) return Status::Error(StatusKind::kNoMemory);
    return 0;
  }
  // Ends a run whose table could not be written (or read back) whole.
  int Failed(DecisionSink* decisions) const {
    ShowStop(std::string("Fatal error: unable to write or read back the temp file ") +
                 Shown(Table->TempName() != nullptr ? Table->TempName() : "").c_str() +
                 " (disk full?)",
             decisions);
    return kExitTempFileFailed;
  }
  void Remove() {
    Table->RemoveTempFile();
    RegisterTempFile(nullptr);
  }

 private:
  const char* NameOrNone() const {
    return Table->TempName() != nullptr ? Table->TempName() : "(none)";
  }
  FileTable* const Table;
};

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
  Platform& platform = table->GetPlatform();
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

// Walks every start path into table, as options say: ok, kAborted on ESC,
// kNotFound once a start path that cannot be entered is told, or the
// failure that stopped the walk (kFull, kNoMemory, kFailed: the temporary
// file).
Status WalkInputs(Platform& platform, char** startPaths, const FinderOptions& options,
                  FileTable* table, RunProgress* progress) {
  WalkOptions walk = options.walk;
  FileSystemViews views;
  if (walk.views == nullptr) walk.views = &views;
  const Status checked = CheckStartPaths(platform, startPaths);
  if (!checked.ok()) return checked;
  const Status passed = PassOverlayLayers(platform, startPaths, &walk);
  if (!passed.ok()) return passed;
  return WalkStartPaths(startPaths, walk, table, progress, options.reporter);
}

// Searches the walked table for groups of identical files, once its last
// records are written: as FindDuplicates tells, and kFailed when the
// records cannot be written.
Status Search(FileTable* table, const FinderOptions& options, RunProgress* progress,
              const CompareBuffers& buffers) {
  if (!table->Flush().ok()) return Status::Error(StatusKind::kFailed);
  Out << "Total: " << table->Count() << " file(s)\n";
  SearchRun search;
  search.table = table;
  search.progress = progress;
  search.buffers = buffers;
  search.decisions = options.decisions;
  search.reporter = options.reporter;
  search.pairLoopOnly = options.search.pairLoopOnly;
  search.readers = options.search.readers;
  return FindDuplicates(search);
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
  RunTempFile temp(&table);
  const Result<int> created = temp.Create(options.programDir, options.decisions);
  if (!created.ok() || *created != 0) return created;

  Out << "Hit <ESC> to abort.\n";
  Status ended = WalkInputs(platform, startPaths, options, &table, progress);
  if (ended.ok()) ended = Search(&table, options, progress, buffers.Get());
  if (ended.Is(StatusKind::kNotFound)) {
    if (options.decisions != nullptr) options.decisions->Stopped(ended.message());
    return kExitPathNotFound;
  }
  if (ended.Is(StatusKind::kFull) || ended.Is(StatusKind::kNoMemory)) return ended;
  if (ended.Is(StatusKind::kFailed)) return temp.Failed(options.decisions);
  temp.Remove();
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
      return kExitCannotProceed;
    case StatusKind::kExists:
      return kExitLogAttachedTwice;
    default:
      return kExitNoMemory;
  }
}

// Shows the help or the banner asked for: on standard output, where a pipe
// or a pager can take it.
int ShowHelp(HelpRequest request) {
  StdOut << kBanner;
  if (request == HelpRequest::kHelp) StdOut << UsageText().c_str();
  StdOutFlush();
  return 0;
}

// Refuses a command line before anything is opened: without a start path,
// with a value an option does not take, or with two outputs on one file
// (which would make one and refuse the other): kExitRefused once told, or
// 0; kNoMemory as its Status.
Result<int> Refused(Platform& platform, const CommandLine& line) {
  if (line.StartPathCount() == 0) {
    Out << UsageText().c_str();
    return kExitRefused;
  }
  if (line.valueRefusal != nullptr) {
    Out << line.valueRefusal << UsageText().c_str();
    return kExitRefused;
  }
  const Result<std::string> sameFile = OutputsOnOneName(platform, line.files);
  if (!sameFile.ok()) return sameFile.status();
  if (sameFile->empty()) return 0;
  Out << sameFile->c_str();
  return kExitRefused;
}

// What the run does as the command line chooses, over what preset holds.
FinderOptions Chosen(const CommandLine& line, const FinderOptions& preset,
                     const char* programPath) {
  FinderOptions options = preset;
  options.programDir = ProgramDir(programPath);
  if (line.dotDirectories) options.walk.dotDirectories = *line.dotDirectories;
  options.walk.excludedNames.insert(options.walk.excludedNames.end(), line.excludedNames.begin(),
                                    line.excludedNames.end());
  // The reads in flight, when the environment sets them: the walk's threads
  // then read from its start.
  std::string readers;
  if (options.search.readers == 0 && GetEnvironment("DUPEHUNT_READERS", &readers)) {
    options.search.readers = ReadersAskedFor(readers.c_str());
    if (options.walk.readers == 0) options.walk.readers = WalkThreadsFor(options.search.readers);
  }
  return options;
}

// Opens the files of the command line (the log, the list, the files of
// their own in files) in the order given, up to the argument one too many
// of its kind, which is then told: 0, kExitRefused, or kExitCannotProceed
// once told why a file could not be begun; a fatal condition (kNoMemory, a
// log attached twice) as its Status.
Result<int> OpenOutputs(Platform& platform, const CommandLine& line, TextLog* textLog,
                        DeleteList* list, std::vector<std::unique_ptr<OutputFile>>* files) {
  for (size_t k = 0; k < line.filesBeforeRefusal; ++k) {
    const FileOption& file = line.files[k];
    if (file.letter == 'L') {
      const Status attached = textLog->Attach(platform, file.value);
      if (attached.Is(StatusKind::kExists)) return attached;
      if (attached.ok()) continue;
      ErrorOpening(file.value, attached);
      Out << TildeHint('L', file.value).c_str();
      return kExitCannotProceed;
    }
    // Refused when anything has the name: an old file is never taken for
    // this run's. The list is no OutputFile: the keep rules, the reclaim
    // that excludes it and the lines after "Done." are the run's.
    Status begun;
    if (file.make == nullptr) {
      begun = list->Begin(file.value);
    } else {
      files->push_back(file.make(platform));
      if (files->back() == nullptr) return Status::Error(StatusKind::kNoMemory);
      begun = files->back()->Begin(file.value);
    }
    if (begun.Is(StatusKind::kNoMemory)) return begun;
    if (!OutputBegun(begun, file.what, file.letter, file.value)) return kExitCannotProceed;
  }
  if (line.countRefusal == nullptr) return 0;
  Out << line.countRefusal;
  return kExitRefused;
}

// Resolves every protected directory (/K=) into walk: its identity, the
// identities of the mounts within it, and its physical path. 0, or
// kExitPathNotFound once told that one cannot be entered; kNoMemory as its
// Status.
Result<int> ResolveProtectedDirs(Platform& platform, const std::vector<const char*>& dirs,
                                 WalkOptions* walk) {
  for (const char* dir : dirs) {
    std::string physical;
    FileIdentity identity;
    const Status resolved = ResolveDirectory(platform, dir, &physical, &identity);
    if (resolved.Is(StatusKind::kNoMemory)) return resolved;
    if (!resolved.ok()) {
      Out << "Protected path: " << Shown(dir) << "\n"
          << TildeHint('K', dir).c_str() << "Path not found.\n";
      return kExitPathNotFound;
    }
    walk->protectedDirs.push_back(identity);
    // Its files reached through a mount of one of its subdirectories too.
    // A mount table that cannot be read shows none.
    const Result<std::vector<FileIdentity>> mounts = platform.MountedWithin(physical, identity);
    if (mounts.ok())
      for (const FileIdentity& mounted : *mounts) walk->protectedDirs.push_back(mounted);
    walk->protectedPaths.push_back(physical);
  }
  return 0;
}

// Gives the keep rules what they keep by beside the order: the start paths'
// physical paths, and, run by the administrator, the copies no other user
// can remove. The copy kept then depends on what was found where, never on
// the order the file system lists names in. kNoMemory when memory is short.
Status KeepByInputs(Platform& platform, const CommandLine& line, KeepRules* keepRules) {
  std::vector<std::string> starts;
  for (size_t k = 0; k < line.StartPathCount(); ++k) {
    std::string physical;
    const Status resolved = ResolveDirectory(platform, line.startPaths[k], &physical);
    if (resolved.Is(StatusKind::kNoMemory)) return resolved;
    starts.push_back(physical);
  }
  keepRules->SetStartPaths(std::move(starts));
  if (RunByAdministrator()) keepRules->PreferAdministrator(&platform);
  return Status::Ok();
}

// Tells the stream of decisions that a fatal condition stopped the run, and
// hands the condition on.
Status StopOnFatal(const Status& fatal, DecisionSink* stream) {
  std::string report = FatalReport(fatal);
  if (!report.empty() && report.back() == '\n') report.pop_back();
  stream->Stopped(report);
  (void)stream->RunEnds("fatal", FatalExitCode(fatal), nullptr);
  return fatal;
}

// Gives the delete list its name when the run is complete (and shows what
// it holds), else discards it: code, or kExitOutputIncomplete when it
// could not be given its name; kNoMemory when memory is short.
Result<int> EndList(bool complete, int code, DeleteList* list, const KeepRules& keepRules,
                    DecisionSink* stream) {
  // Only a complete run has a list.
  if (!complete) {
    list->Discard();
    return code;
  }
  const Status committed = list->Commit(stream);
  if (committed.Is(StatusKind::kNoMemory)) return committed;
  if (!committed.ok()) return kExitOutputIncomplete;
  Out << "Listed: " << static_cast<unsigned long long>(list->Names()) << " file(s), "
      << BytesForPeople(list->Bytes()).c_str() << ", in " << Shown(list->WholeName().c_str())
      << "\n";
  if (list->KeptBelowProtected() != 0) {
    Out << "Not listed: " << static_cast<unsigned long long>(list->KeptBelowProtected())
        << " more cop" << (list->KeptBelowProtected() == 1 ? "y" : "ies") << " below /K=, "
        << BytesForPeople(list->KeptBelowProtectedBytes()).c_str() << ", counted in Waste bytes.\n";
  }
  Out << list->LeftOutLine().c_str() << keepRules.Describe().c_str();
  stream->ListWritten(list->WholeName(), list->Names(), list->Bytes());
  return code;
}

// Replaces the copies a complete run found (only a complete run changes
// files): code, or kExitCopiesLeft when the reclaim left copies as they
// were; kNoMemory when memory is short.
Result<int> EndReclaim(int code, Reclaim* reclaim, ReclaimMode mode, const KeepRules& keepRules,
                       DecisionSink* stream) {
  // From here SIGINT, SIGTERM and SIGHUP stop the reclaim between two
  // copies, and what it did is still shown and reported.
  HoldEndingSignals();
  const Status reclaimed = reclaim->Run(stream);
  if (reclaimed.Is(StatusKind::kNoMemory)) return reclaimed;
  if (!reclaimed.ok()) code = kExitCopiesLeft;
  stream->Reclaimed(mode == ReclaimMode::kLink ? "link" : "clone", reclaim->Counts());
  Out << keepRules.Describe().c_str();
  return code;
}

// Closes the record of the run: the log's file, the console's check, the
// leftovers the walk found, an ending signal held, and the stream's end.
// code as the outputs left it; the run's exit code.
int CloseRecord(int code, const RunEnd& end, uint64_t leftovers, const Reclaim& reclaim,
                TextLog* textLog, DecisionSink* stream, Reporter* reporter) {
  if (!textLog->Close().ok()) {
    reporter->Warn("the log file " + ShowableText(textLog->FileName()) +
                   " is incomplete: writing to it failed.");
    if (code == 0) code = kExitOutputIncomplete;
  }
  // Without a terminal the report is on standard error, and may be all the
  // record of the run there is.
  if (ConsoleWriteFailed()) {
    reporter->Warn(std::string("the report on ") +
                   (ConsoleIsTerminal() ? "the terminal" : "standard error") +
                   " is incomplete: writing to it failed.");
    if (code == 0) code = kExitOutputIncomplete;
  }
  if (code == 0 && !end.aborted && leftovers != 0) code = kExitLeftoverFound;
  const char* outcome = end.aborted ? "aborted" : end.code == 0 ? "completed" : "stopped";
  // The process ends by the signal once the report is written.
  if (const int signal = EndingSignalHeld()) {
    stream->Stopped(std::string("Reclaim stopped by ") + EndingSignalName(signal) + ": " +
                    std::to_string(reclaim.Counts().notTried) + " file(s) left as they were.");
    code = ExitCodeOfSignal(signal);
    outcome = "stopped";
  }
  if (!stream->RunEnds(outcome, code, reporter) && code == 0) code = kExitOutputIncomplete;
  if (textLog->FileName() == nullptr) ExplainRedirect();
  return code;
}

// The finder from its arguments to its exit code, stage by stage; a fatal
// condition (a full table, a want of memory, a log attached twice) is
// returned as its Status, once the list, the reclaim and the run are
// released.
Result<int> Finder(Platform& platform, int argc, char** argv, const FinderOptions& preset) {
  const HelpRequest help = HelpAsked(argc, argv);
  if (help != HelpRequest::kNone) return ShowHelp(help);
  Out << kBanner;
  CommandLine line;
  ReadCommandLine(argc, argv, &line);
  const Result<int> refused = Refused(platform, line);
  if (!refused.ok() || *refused != 0) return refused;
  FinderOptions options = Chosen(line, preset, argc > 0 ? argv[0] : nullptr);

  KeepRules keepRules;
  keepRules.SetOrder(line.keepOrder);
  ConsoleReporter console;
  // The stream of the run's decisions: the text log first, then the outputs
  // the options ask for.
  DecisionSinks stream;
  TextLog textLog;
  stream.Add(&textLog);
  StreamedWarnings reporter(&console, &stream);
  options.reporter = &reporter;
  DeleteList list(platform, &reporter, options.programDir);
  std::vector<std::unique_ptr<OutputFile>> outputs;  // the outputs of their own files
  const Result<int> opened = OpenOutputs(platform, line, &textLog, &list, &outputs);
  if (!opened.ok() || *opened != 0) return opened;

  const Result<int> protectedDirs =
      ResolveProtectedDirs(platform, line.protectedDirs, &options.walk);
  if (!protectedDirs.ok() || *protectedDirs != 0) return protectedDirs;
  const bool listing = line.listName != nullptr;
  const bool reclaiming = line.reclaims != 0;
  if (listing || reclaiming || !outputs.empty()) {
    const Status kept = KeepByInputs(platform, line, &keepRules);
    if (!kept.ok()) return kept;
  }

  // The outputs wired to the stream.
  Reclaim reclaim(platform, line.reclaimMode, &reporter, options.programDir);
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
  if (listing || reclaiming || !outputs.empty()) stream.Add(&decide);
  if (listing) decided.Add(&list);
  if (reclaiming) decided.Add(&reclaim);
  for (const std::unique_ptr<OutputFile>& output : outputs) {
    decided.Add(output->Sink());
    stream.Add(output->Sink());
  }
  stream.RunBegins(kProgramVersion,
                   std::vector<std::string>(line.startPaths.begin(), line.startPaths.end() - 1),
                   line.optionsGiven);
  options.decisions = &stream;

  uint64_t leftovers = 0;  // temporary names an interrupted reclaim left
  options.walk.leftovers = &leftovers;
  const Result<RunEnd> end = RunScan(platform, line.startPaths.data(), options);
  if (!end.ok()) return StopOnFatal(end.status(), &stream);
  const bool complete = end->code == 0 && !end->aborted;
  Result<int> code = end->code;
  if (listing) code = EndList(complete, *code, &list, keepRules, &stream);
  if (code.ok() && reclaiming && complete)
    code = EndReclaim(*code, &reclaim, line.reclaimMode, keepRules, &stream);
  if (!code.ok()) return StopOnFatal(code.status(), &stream);
  return CloseRecord(*code, *end, leftovers, reclaim, &textLog, &stream, &reporter);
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

FinderEnd DupehuntMain(Platform& platform, int argc, char** argv, const FinderOptions& preset) {
  InstallSignalCleanup();
  const Result<int> code = Finder(platform, argc, argv, preset);
  FinderEnd end;
  if (!code.ok()) {
    end.code = FatalExitCode(code.status());
    end.fatal = true;
    end.report = FatalReport(code.status());
    return end;
  }
  end.signal = EndingSignalHeld();
  end.code = *code;
  // What was shown after the report was written is no less the record.
  if (end.code == 0 && ConsoleWriteFailed()) end.code = kExitOutputIncomplete;
  return end;
}
