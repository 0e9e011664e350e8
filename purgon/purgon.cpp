// Purgon32: deletes every file that a delete list names, one name a line, in
// list order, and ends with the number of lines read and of files removed.
// The list is read whole first: one that cannot be read to its end, or that
// is a finder's log, deletes nothing.
// Every message goes to standard output; nothing goes to standard error.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"
#include "purgon/read_line.h"

namespace {

constexpr int kExitDone = 0;    // the list was read to its end, every line done
constexpr int kExitUsage = 1;   // not exactly one argument
constexpr int kExitNoList = 2;  // the list cannot be opened
// The list lies where someone else could have put it, or is theirs to write.
constexpr int kExitUnsafeList = 3;
constexpr int kExitUnread = 4;  // the list cannot be read whole: nothing deleted
constexpr int kExitLog = 5;     // the list is a finder's log, or a piece of one: nothing deleted
// The list was read to its end, but a file that a line names may still be
// there: it could not be deleted, or the way to it was refused.
constexpr int kExitFileLeft = 6;
// The list was read to its end; its last line was not deleted, as the list
// may have been cut short there (and nothing else failed).
constexpr int kExitLastLineCut = 7;

// The most a list may hold, in bytes: it is held in memory while it is used.
constexpr size_t kLargestList = size_t{1} << 30;

// The title line of every section of the finder's comparing log. A list
// that holds it is a whole log, which names every copy of each group.
constexpr char kLogHeading[] = "DUPEHUNT comparing log:";

// Writes text to standard output, each LF as CR LF.
void Print(const char* text) { StdOutWrite(text, std::strlen(text)); }

// The banner line: name and version, what the tool does, and the build date
// and time as "Mmm dd yyyy hh:mm:ss".
void PrintBanner() {
  char date[] = __DATE__;  // "Mmm dd yyyy", with a blank before a one-digit day
  if (date[4] == ' ') date[4] = '0';
  Print("Purgon 1.2/Win32 - deletes the files named in a list ");
  Print(date);
  Print(" " __TIME__ "\n");
}

// Prints label, then text with its control bytes escaped (a name may hold
// any of them, and raw they would move the cursor, clear the screen or
// forge a line of their own), then a line end.
void PrintLine(const char* label, const char* text) {
  Print(label);
  Print(ShowableText(text).c_str());
  Print("\n");
}

// The failure of a line, and on a line of its own the reason.
void PrintFailure(const char* name, const char* why) {
  PrintLine("Unable to delete: ", name);
  PrintLine("  Reason: ", why);
}

void PrintCounts(long long lines, long long removed, bool dryRun) {
  char text[120];
  std::snprintf(text, sizeof text,
                dryRun ? "%lld lines -- %lld files would be removed. Nothing was deleted (/N).\n"
                       : "%lld lines -- %lld files removed.\n",
                lines, removed);
  Print(text);
}

// The labels of the figures lines of the log's summary, each followed by
// dots and a number.
constexpr const char* kFigureLabels[] = {"Total files",      "Empty files", "Duplicated files",
                                         "Duplicated bytes", "Waste files", "Waste bytes",
                                         "Space wasted"};

// True when text (a line, white space at its end taken off) is a figures
// line of the log's summary: blanks, a label, dots and a number (and for
// the space wasted, what follows it).
bool IsFigureLine(std::string_view text) {
  size_t at = text.find_first_not_of(' ');
  if (at == 0 || at == std::string_view::npos) return false;
  for (const char* label : kFigureLabels) {
    const size_t length = std::strlen(label);
    if (text.compare(at, length, label) != 0) continue;
    size_t dots = at + length;
    while (dots < text.size() && text[dots] == '.') ++dots;
    if (dots == at + length || dots == text.size()) return false;
    if (text[dots] < '0' || text[dots] > '9') return false;
    size_t digits = dots;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return digits == text.size() || text.compare(digits, 6, " bytes") == 0;
  }
  return false;
}

// What the list holds of a comparing log, and how its lines end.
struct ListShape {
  bool heading = false;       // a line is the log's heading: a whole log
  long long pieceLine = 0;    // the first line that only a log has (1 up), else 0
  std::string piece;          // that line, white space at its end aside
  bool crlf = false;          // a line of it ends in CR LF
  bool lastLineOpen = false;  // its last line has text but no line end
};

// Looks at each line of the list as the deletion reads it (CR LF as LF, up
// to a Ctrl-Z): its heading anywhere makes it a whole log; a line of one
// blank, "Summary:" or a figures line (white space at its end aside) is a
// piece of a log. A line that a Ctrl-Z cuts short where names may hold
// one is no line of either.
ListShape ShapeOf(const ListBytes& list) {
  ListShape shape;
  const unsigned char* data = list.data();
  size_t size = list.size();
  const bool endedByCtrlZ = size > 0 && data[size - 1] == 26;
  if (endedByCtrlZ) --size;
  long long number = 0;
  for (size_t start = 0; start <= size;) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    const bool ended = end < size;
    ++number;
    if (!ended && start == end) break;
    std::string_view line(reinterpret_cast<const char*>(data + start), end - start);
    if (ended && !line.empty() && line.back() == '\r') {
      shape.crlf = true;
      line.remove_suffix(1);
    }
    if (!ended && !endedByCtrlZ) shape.lastLineOpen = true;
    if (!ended && endedByCtrlZ && kNamesMayHoldCtrlZ) break;
    std::string_view trimmed = line;
    while (!trimmed.empty() && IsListSpace(static_cast<unsigned char>(trimmed.back())))
      trimmed.remove_suffix(1);
    if (trimmed == kLogHeading) {
      shape.heading = true;
    } else if (shape.pieceLine == 0 &&
               (line == " " || trimmed == "Summary:" || IsFigureLine(trimmed))) {
      shape.pieceLine = number;
      shape.piece = line == " " ? std::string(line) : std::string(trimmed);
    }
    start = end + 1;
  }
  return shape;
}

// Tells why the list named name cannot be used, and that nothing was deleted.
void PrintUnread(const char* name, const char* why) {
  Print("Error reading file: ");
  Print(ShowableText(name).c_str());
  Print(": ");
  Print(why);
  Print("\nNothing deleted.\n");
}

// Why a line with faults names no file that may be deleted.
const char* FaultReason(unsigned faults) {
  if (faults & kLineCutByReadError) return "a read of the list failed inside this line";
  if (faults & kLineHasNul) return "the line holds a NUL byte";
  if (faults & kLineCutByEndOfText)
    return "a Ctrl-Z ends the list inside this line: the name may go on past it";
  return "the line is longer than the longest name the system takes";
}

// How the deletion of the lines went.
struct Outcome {
  bool fileLeft = false;     // a line named a file that may still be there
  bool lastLineCut = false;  // the last line was left out: it may be cut short
};

// Deletes the files named in the list, reporting each failure with its
// reason, and prints the closing counts. A file already gone is no failure.
// In a list of CR LF lines, a last line without a line end may be what is
// left of a longer one: it is not deleted. A dry run deletes nothing: it
// names each file it would delete, and each failure as the run would.
Outcome DeleteListed(Platform& platform, const ListBytes& list, const ListShape& shape, char* line,
                     size_t size, bool dryRun) {
  TextReader reader(list);
  Outcome outcome;
  long long lines = 0;
  long long removed = 0;
  int more;
  do {
    unsigned faults;
    more = ReadLine(&reader, line, size, &faults);
    ++lines;
    if (faults != 0) {
      PrintFailure(line, FaultReason(faults));
      outcome.fileLeft = true;
    } else if (line[0] == '\0') {
      // names nothing
    } else if (more == 0 && shape.crlf && shape.lastLineOpen) {
      PrintLine(
          "Warning: not deleted, as the list may have been cut short here (its lines end in CR "
          "LF, its last line has no line end): ",
          line);
      outcome.lastLineCut = true;
    } else {
      const Status deleted = dryRun ? platform.CheckListed(line) : platform.DeleteListed(line);
      if (deleted.ok()) {
        ++removed;
        if (dryRun) PrintLine("Would delete: ", line);
      } else {
        PrintFailure(line, deleted.message().c_str());
        if (!deleted.Is(StatusKind::kNotFound)) outcome.fileLeft = true;
      }
    }
  } while (more == 1);
  PrintCounts(lines, removed, dryRun);
  return outcome;
}

// Tells why a list that opened is not taken: nothing is deleted.
void PrintRefusal(const char* name, StatusKind problem) {
  PrintLine("Unsafe list: ", name);
  Print(problem == StatusKind::kUnsafe
            ? "A directory on its way, or a symbolic link, is another user's or can be written "
              "by others: someone else could have put this list there.\n"
            : "It belongs to another user or can be written by others: someone else could have "
              "changed it.\n");
  Print("Nothing was deleted.\n");
}

// True when argument asks for a dry run: /N (either case), --dry-run, -n.
bool AsksForDryRun(const char* argument) {
  return std::strcmp(argument, "/N") == 0 || std::strcmp(argument, "/n") == 0 ||
         std::strcmp(argument, "--dry-run") == 0 || std::strcmp(argument, "-n") == 0;
}

int Run(Platform& platform, int argc, char** argv) {
  PrintBanner();
  // A list of one of these names is reached as ./--help.
  const char* only = argc == 2 ? argv[1] : "";
  if (std::strcmp(only, "--version") == 0) return kExitDone;
  if (std::strcmp(only, "--help") == 0 || std::strcmp(only, "-h") == 0 ||
      std::strcmp(only, "/?") == 0) {
    Print(
        "USAGE: Purgon32.exe <delete-list-file-name>\n"
        "Deletes every file the list names, one name a line (a list that dupehunt's /D=\n"
        "writes). --help, -h, /?: show this help; --version: show the banner.\n"
        "OPTIONS: -                  read the list from standard input\n"
        "         /N, --dry-run, -n  show what would be deleted and why not; delete nothing\n");
    return kExitDone;
  }
  // The dry run's option may stand before or after the list's name.
  bool dryRun = false;
  const char* name = nullptr;
  int names = 0;
  for (int i = 1; i < argc; ++i) {
    if (AsksForDryRun(argv[i]) && !dryRun) {
      dryRun = true;
    } else {
      name = argv[i];
      ++names;
    }
  }
  if (names != 1) {
    Print("USAGE: Purgon32.exe <delete-list-file-name>\n");
    return kExitUsage;
  }
  const std::unique_ptr<char[]> line(new (std::nothrow) char[kLongestPath]);
  if (!line) {
    Print("Not enough memory.\n");
    return kExitNoList;
  }
  // "-" is standard input; a list of that name is reached as ./-.
  Result<FileHandle> list =
      std::strcmp(name, "-") == 0 ? platform.OpenStdInList() : platform.OpenList(name);
  if (list.status().Is(StatusKind::kUnsafe) || list.status().Is(StatusKind::kUnsafeFile)) {
    PrintRefusal(name, list.status().kind());
    return kExitUnsafeList;
  }
  if (!list.ok()) {
    PrintLine("Error open file: ", name);
    return kExitNoList;
  }
  ListBytes bytes;
  const Status read = bytes.ReadList(platform, *list, kLargestList);
  if (!read.ok()) {
    PrintUnread(name, read.Is(StatusKind::kFull)       ? "larger than 1 GiB"
                      : read.Is(StatusKind::kNoMemory) ? "not enough memory to hold it"
                                                       : read.message().c_str());
    return kExitUnread;
  }
  const ListShape shape = ShapeOf(bytes);
  if (shape.heading || shape.pieceLine != 0) {
    PrintLine("Not a delete list: ", name);
    if (shape.heading) {
      Print("It is a dupehunt log, which names every copy of each group, the one to keep too.\n");
    } else {
      char number[32];
      std::snprintf(number, sizeof number, "%lld", shape.pieceLine);
      Print("Line ");
      Print(number);
      Print(" is a line of a dupehunt log, never a name: \"");
      Print(ShowableText(shape.piece.c_str()).c_str());
      Print("\"\n");
      Print(
          "It is a piece of a log, which names every copy of each group, the one to keep "
          "too.\n");
    }
    Print("Nothing deleted. Make a delete list with: dupehunt <startpath>... /D=<list>\n");
    return kExitLog;
  }
  const Outcome outcome = DeleteListed(platform, bytes, shape, line.get(), kLongestPath, dryRun);
  return outcome.fileLeft ? kExitFileLeft : outcome.lastLineCut ? kExitLastLineCut : kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ProgramArguments(&argc, &argv)) return kExitUsage;
  const std::unique_ptr<Platform> platform = NewSystemPlatform();
  const int code = Run(*platform, argc, argv);
  StdOutFlush();
  return code;
}
