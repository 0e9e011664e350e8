#include "dupehunt/run.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dupehunt/compare.h"
#include "dupehunt/delete_list.h"
#include "dupehunt/file_table.h"
#include "dupehunt/progress.h"
#include "dupehunt/reclaim.h"
#include "dupehunt/search.h"
#include "dupehunt/sort_queue.h"
#include "dupehunt/walk.h"
#include "library/common.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

TLogOutput DupLog;

namespace {

const char kBanner[] =
    "DUPEHUNT 1.0 - finds files with identical contents, byte by byte\n"
    "Written by the dupehunt developers; free to use, copy and share.\n";

const char kUsage[] =
    "USAGE:   dupehunt <startpath> [<startpath>...] [/L=<dup_log>]\n"
    "EXAMPLE: dupehunt c:\\work /L=dups.txt\n"
    "OPTIONS: /D=<delete_list>  write the extra copies to a new list for Purgon32\n"
    "         /R=clone|link     replace the extra copies by shared extents or hard links\n"
    "         /K=<keep_dir>     list no copy below keep_dir (repeatable)\n"
    "         /X=<pattern>      pass by names that match: * ? [...] (repeatable)\n"
    "         --help, -h, /?    show this help; --version: show the banner\n";

// Keeps text for a line of output: control bytes escaped.
class Shown {
 public:
  explicit Shown(const char* text) : Text(ShowableText(text)) {}
  const char* c_str() const { return Text.c_str(); }

 private:
  std::string Text;
};

TOutput& operator<<(TOutput& out, const Shown& text) { return out << text.c_str(); }

// The value of the option "/" letter "=" (the letter in either case), or
// nullptr when argument is not that option.
const char* OptionValue(const char* argument, char letter) {
  const char lower = static_cast<char>(letter - 'A' + 'a');
  if (argument[0] != '/' || (argument[1] != letter && argument[1] != lower)) return nullptr;
  return argument[2] == '=' ? argument + 3 : nullptr;
}

// True when an argument is not one of the options: a start path. Without
// one nothing is opened, so no log section and no list are made.
bool HasStartPath(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    bool option = false;
    for (char letter : {'L', 'D', 'K', 'X', 'R'})
      option = option || OptionValue(argv[i], letter) != nullptr;
    if (!option) return true;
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

// Why the /R= options of the command line cannot be taken (a line for the
// user), or nullptr when they can: a value other than clone or link, two of
// them, or one with a delete list, which would name files no longer copies.
const char* ReclaimRefused(int argc, char** argv) {
  int reclaims = 0;
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    listing = listing || OptionValue(argv[i], 'D') != nullptr;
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
// drive; false (nothing changed) when it cannot be entered.
bool EnterPath(Platform& platform, const char* path) {
  if (!platform.ChangeDir(path).ok()) return false;
  if (path[0] != '\0' && path[1] == ':') {
    char letter = path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    (void)platform.ChangeDrive(letter - 64);
  }
  return true;
}

// The whole physical path of the directory dir, found as a start path's is:
// by entering it, and its identity unless identity is nullptr. false when it
// cannot be entered or its path or identity read.
bool ResolveDirectory(Platform& platform, const char* dir, std::string* physical,
                      FileIdentity* identity = nullptr) {
  const Result<FileHandle> savedDir = platform.SaveCurrentDir();
  const int savedDrive = platform.CurrentDrive();
  bool resolved = false;
  if (savedDir.ok() && EnterPath(platform, dir)) {
    Result<std::string> current = platform.CurrentDir();
    resolved = current.ok();
    if (resolved) *physical = current.Take();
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
  return resolved;
}

// Closes and deletes the run's temporary file and forgets its name.
void RemoveTempFile(FileTable* table) {
  table->RemoveTempFile();
  RegisterTempFile(nullptr);
}

// A signal that ends the process deletes the run's temporary file.
void WatchTempFile(FileTable* table) { RegisterTempFile(table->TempName()); }

// Releases what the run holds outside its objects: the temporary file.
void EndRun(FileTable* table) { RemoveTempFile(table); }

// Ends a run whose table could not be written (or read back) whole.
int FailOnTempFile(FileTable* table) {
  Out << "Fatal error: unable to write or read back the temp file "
      << Shown(table->TempName() != nullptr ? table->TempName() : "") << " (disk full?)\n";
  EndRun(table);
  return kExitTempFileFailed;
}

// The run cannot come back to where it started, and a later start path
// would be taken from inside the last one walked.
Status LostTheWayBack() {
  Out << "Unable to return to the directory the scan started in.\n";
  return Status::Error(StatusKind::kNotFound);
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
    Out << "Scanning path: " << Shown(*path) << "\n";
    if (!EnterPath(platform, *path)) {
      Out << "Path not found.\n";
      return Status::Error(StatusKind::kNotFound);
    }
    const Status walked = ScanDirectory(table, options, progress, reporter);
    const bool back = savedDir.ok() && platform.RestoreCurrentDir(*savedDir).ok();
    (void)platform.ChangeDrive(savedDrive);
    if (!walked.ok()) return walked;
    if (more && !back) return LostTheWayBack();
  }
  return Status::Ok();
}

// Adds to walk the layers of every overlay that the start paths reach, to be
// passed by: each file is found once, not also through the overlay.
void PassOverlayLayers(Platform& platform, char** startPaths, WalkOptions* walk) {
  const std::vector<OverlayMount> mounts = platform.ReadOverlayMounts();
  if (mounts.empty()) return;
  std::vector<std::string> starts;
  for (char** path = startPaths; *path != nullptr; ++path) {
    std::string physical;
    if (ResolveDirectory(platform, *path, &physical)) starts.push_back(physical);
  }
  PassLayersOfOverlaysReached(mounts, starts, walk);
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

  if (!table.CreateTempFile(options.programDir).ok()) {
    Out << "Unable to open temp file: "
        << Shown(table.TempName() != nullptr ? table.TempName() : "(none)") << "!\n";
    EndRun(&table);
    return kExitTempFileFailed;
  }
  WatchTempFile(&table);

  Out << "Hit <ESC> to abort.\n";
  WalkOptions walk = options.walk;
  PassOverlayLayers(platform, startPaths, &walk);
  const Status walked = WalkStartPaths(startPaths, walk, &table, progress, options.reporter);
  if (walked.Is(StatusKind::kNotFound)) {
    EndRun(&table);
    return kExitPathNotFound;
  }
  if (walked.Is(StatusKind::kFull) || walked.Is(StatusKind::kNoMemory)) {
    EndRun(&table);
    return walked;
  }
  if (walked.Is(StatusKind::kFailed)) return FailOnTempFile(&table);

  if (!walked.Is(StatusKind::kAborted)) {
    if (!table.Flush().ok()) return FailOnTempFile(&table);
    Out << "Total: " << table.Count() << " file(s)\n";
    SearchRun search;
    search.table = &table;
    search.progress = progress;
    search.buffers = buffers.Get();
    search.groups = options.groups;
    search.reporter = options.reporter;
    search.pairLoopOnly = options.search.pairLoopOnly;
    search.readers = options.search.readers;
    const Status searched = FindDuplicates(search);
    if (searched.Is(StatusKind::kFailed)) return FailOnTempFile(&table);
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
    if (request == HelpRequest::kHelp) StdOut << kUsage;
    StdOutFlush();
    return 0;
  }

  Out << kBanner;
  if (!HasStartPath(argc, argv)) {
    Out << kUsage;
    return 1;
  }
  if (const char* refused = ReclaimRefused(argc, argv)) {
    Out << refused << kUsage;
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
  ConsoleReporter reporter;
  options.reporter = &reporter;
  DeleteList list(platform, keepRules, &reporter);
  bool listing = false;
  ReclaimMode reclaimMode = ReclaimMode::kLink;
  bool reclaiming = false;
  std::vector<const char*> protectedDirs;
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    if ((value = OptionValue(argv[i], 'L')) != nullptr) {
      DupLog.UsePlatform(platform);
      const Status attached = DupLog.AppendFile(value);
      if (attached.Is(StatusKind::kExists)) return attached;
      if (!attached.ok()) {
        Out << "Error opening file: " << Shown(value) << "\n";
        return 2;
      }
      logName = value;
    } else if ((value = OptionValue(argv[i], 'D')) != nullptr) {
      if (listing) {
        Out << "Too many delete lists.\n";
        return 1;
      }
      // Refused when anything has the name: an old list is never taken for
      // this run's.
      const Status begun = list.Begin(value);
      if (!begun.ok()) {
        if (begun.Is(StatusKind::kExists)) {
          Out << "Delete list already exists: " << Shown(value) << "\n";
        } else {
          Out << "Error opening file: " << Shown(value) << "\n";
        }
        return 2;
      }
      listing = true;
    } else if ((value = OptionValue(argv[i], 'R')) != nullptr) {
      reclaiming = ParseReclaimMode(value, &reclaimMode);
    } else if ((value = OptionValue(argv[i], 'K')) != nullptr) {
      if (protectedDirs.size() == kMaxProtectedDirs) {
        Out << "Too many protected paths.\n";
        return 1;
      }
      protectedDirs.push_back(value);
    } else if ((value = OptionValue(argv[i], 'X')) != nullptr) {
      if (options.walk.excludedNames.size() == kMaxExcludedNames) {
        Out << "Too many patterns.\n";
        return 1;
      }
      options.walk.excludedNames.push_back(value);
    } else {
      if (pathCount == kMaxStartPaths) {
        Out << "Too many paths.\n";
        return 1;
      }
      startPaths[pathCount++] = argv[i];
    }
  }
  startPaths[pathCount] = nullptr;

  for (const char* dir : protectedDirs) {
    std::string physical;
    FileIdentity identity;
    if (!ResolveDirectory(platform, dir, &physical, &identity)) {
      Out << "Protected path: " << Shown(dir) << "\nPath not found.\n";
      return kExitPathNotFound;
    }
    options.walk.protectedDirs.push_back(identity);
    // Its files reached through a mount of one of its subdirectories too.
    for (const FileIdentity& mounted : platform.MountedWithin(physical, identity))
      options.walk.protectedDirs.push_back(mounted);
    options.walk.protectedPaths.push_back(physical);
  }

  Reclaim reclaim(platform, keepRules, reclaimMode, &reporter);
  if (listing) options.groups = &list;
  if (reclaiming) options.groups = &reclaim;
  const Result<RunEnd> end = RunScan(platform, startPaths, options);
  if (!end.ok()) return end.status();
  int code = end->code;
  if (listing) {
    // Only a complete run has a list.
    if (code == 0 && !end->aborted) {
      if (list.Commit().ok()) {
        Out << "Listed: " << static_cast<unsigned long long>(list.Names()) << " file(s), "
            << static_cast<unsigned long long>(list.Bytes()) << " bytes, in "
            << Shown(list.WholeName().c_str()) << "\n";
      } else {
        code = kExitListNotWritten;
      }
    } else {
      list.Discard();
    }
  }
  // Only a complete run changes files.
  if (reclaiming && code == 0 && !end->aborted && !reclaim.Run().ok()) code = kExitCopiesLeft;
  if (!DupLog.Close().ok()) {
    reporter.Warn("the log file " + ShowableText(logName) +
                  " is incomplete: writing to it failed.");
    if (code == 0) code = kExitLogIncomplete;
  }
  return code;
}

// Ends the program on a fatal condition, with its report and code.
[[noreturn]] void EndOnFatal(const Status& status) {
  const char* const kEnd = nullptr;
  switch (status.kind()) {
    case StatusKind::kFull:
      // The message says how many files the table held.
      ExitProgram(kExitTooManyFiles, "Fatal error: too many files!\n", status.message().c_str(),
                  kEnd);
    case StatusKind::kExists:
      ExitProgram(kExitLogAttachedTwice, status.message().c_str(), kEnd);
    default:
      ExitProgram(kExitNoMemory, "Not enough memory! I need about 256 kb.\n", kEnd);
  }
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
  return *code;
}
