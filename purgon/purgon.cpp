// Purgon32: deletes every file that a delete list names, one name a line, in
// list order, and ends with the number of lines read and of files removed.
// The list is read whole first: one that cannot be read to its end, or that
// is a finder's log, deletes nothing.
// Every message goes to standard output; nothing goes to standard error.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"
#include "purgon/read_line.h"

namespace {

constexpr int kExitDone = 0;    // the list was read to its end
constexpr int kExitUsage = 1;   // not exactly one argument
constexpr int kExitNoList = 2;  // the list cannot be opened
// The list lies where someone else could have put it, or is theirs to write.
constexpr int kExitUnsafeList = 3;
constexpr int kExitUnread = 4;  // the list cannot be read whole: nothing deleted
constexpr int kExitLog = 5;     // the list is a finder's log: nothing deleted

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

void PrintFailure(const char* name) { PrintLine("Unable to delete: ", name); }

void PrintCounts(long long lines, long long removed) {
  char text[80];
  std::snprintf(text, sizeof text, "%lld lines -- %lld files removed.\n", lines, removed);
  Print(text);
}

// True when a line of list, cut as the deletion cuts it, is the log's
// heading.
bool HoldsLogHeading(const ListBytes& list, char* line, size_t size) {
  TextReader reader(list);
  int more;
  do {
    unsigned faults;
    more = ReadLine(&reader, line, size, &faults);
    if (faults == 0 && std::strcmp(line, kLogHeading) == 0) return true;
  } while (more == 1);
  return false;
}

// Tells why the list named name cannot be used, and that nothing was deleted.
void PrintUnread(const char* name, const char* why) {
  Print("Error reading file: ");
  Print(ShowableText(name).c_str());
  Print(": ");
  Print(why);
  Print("\nNothing deleted.\n");
}

// Deletes the files named in the list, reporting each failure, and prints
// the closing counts.
void DeleteListed(Platform& platform, const ListBytes& list, char* line, size_t size) {
  TextReader reader(list);
  long long lines = 0;
  long long removed = 0;
  int more;
  do {
    unsigned faults;
    more = ReadLine(&reader, line, size, &faults);
    ++lines;
    if (faults != 0) {
      PrintFailure(line);
    } else if (line[0] != '\0') {
      if (platform.DeleteListed(line).ok()) {
        ++removed;
      } else {
        PrintFailure(line);
      }
    }
  } while (more == 1);
  PrintCounts(lines, removed);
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
        "writes). --help, -h, /?: show this help; --version: show the banner.\n");
    return kExitDone;
  }
  if (argc != 2) {
    Print("USAGE: Purgon32.exe <delete-list-file-name>\n");
    return kExitUsage;
  }
  const std::unique_ptr<char[]> line(new (std::nothrow) char[kLongestPath]);
  if (!line) {
    Print("Not enough memory.\n");
    return kExitNoList;
  }
  Result<FileHandle> list = platform.OpenList(argv[1]);
  if (list.status().Is(StatusKind::kUnsafe) || list.status().Is(StatusKind::kUnsafeFile)) {
    PrintRefusal(argv[1], list.status().kind());
    return kExitUnsafeList;
  }
  if (!list.ok()) {
    PrintLine("Error open file: ", argv[1]);
    return kExitNoList;
  }
  ListBytes bytes;
  const Status read = bytes.ReadList(platform, *list, kLargestList);
  if (!read.ok()) {
    PrintUnread(argv[1], read.Is(StatusKind::kFull)       ? "larger than 1 GiB"
                         : read.Is(StatusKind::kNoMemory) ? "not enough memory to hold it"
                                                          : read.message().c_str());
    return kExitUnread;
  }
  if (HoldsLogHeading(bytes, line.get(), kLongestPath)) {
    PrintLine("Not a delete list: ", argv[1]);
    Print(
        "It is a dupehunt log, which names every copy of each group, the one to keep too.\n"
        "Nothing deleted. Make a delete list with: dupehunt <startpath>... /D=<list>\n");
    return kExitLog;
  }
  DeleteListed(platform, bytes, line.get(), kLongestPath);
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ProgramArguments(&argc, &argv)) return kExitUsage;
  const std::unique_ptr<Platform> platform = NewSystemPlatform();
  const int code = Run(*platform, argc, argv);
  StdOutFlush();
  return code;
}
