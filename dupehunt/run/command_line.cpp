#include "dupehunt/run/command_line.h"

#include "dupehunt/outputs/json_report.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

// One row of the options' table: how the usage shows the option, and how it
// takes its value into the command line's choices. The usage, the hints,
// the start-path test, the outputs' names and the options the JSON report
// lists all read this table.
struct OptionRow {
  char letter;
  const char* form;  // as the usage shows it
  const char* help;
  // Parses and checks value (of argument, the whole option) into line, or
  // refuses it there.
  void (*take)(const char* argument, const char* value, CommandLine* line);
};

// Refuses the argument being read as one too many of its kind. Only the
// first such refusal is told; the files given before it are opened first.
void RefuseCount(CommandLine* line, const char* refusal) {
  if (line->countRefusal != nullptr) return;
  line->countRefusal = refusal;
  line->filesBeforeRefusal = line->files.size();
}

// Refuses a value the option does not take; only the first is told.
void RefuseValue(CommandLine* line, const char* refusal) {
  if (line->valueRefusal == nullptr) line->valueRefusal = refusal;
}

void AddFile(CommandLine* line, char letter, const char* argument, const char* value,
             const char* what, std::unique_ptr<OutputFile> (*make)(Platform&)) {
  line->files.push_back(FileOption{letter, argument, value, what, make});
}

void TakeLog(const char* argument, const char* value, CommandLine* line) {
  AddFile(line, 'L', argument, value, "Log", nullptr);
}

// A second list is refused: one run writes one.
void TakeList(const char* argument, const char* value, CommandLine* line) {
  if (line->listName != nullptr) RefuseCount(line, "Too many delete lists.\n");
  if (line->listName == nullptr) line->listName = value;
  AddFile(line, 'D', argument, value, "Delete list", nullptr);
}

void TakeReport(const char* argument, const char* value, CommandLine* line) {
  if (line->reportName != nullptr) RefuseCount(line, "Too many JSON reports.\n");
  if (line->reportName == nullptr) line->reportName = value;
  AddFile(line, 'J', argument, value, "JSON report", NewJsonReport);
}

void TakeReclaim(const char*, const char* value, CommandLine* line) {
  if (!ParseReclaimMode(value, &line->reclaimMode)) {
    RefuseValue(line, "/R= takes clone or link.\n");
    return;
  }
  ++line->reclaims;
}

void TakeProtectedDir(const char*, const char* value, CommandLine* line) {
  if (line->protectedDirs.size() == kMaxProtectedDirs) {
    RefuseCount(line, "Too many protected paths.\n");
    return;
  }
  line->protectedDirs.push_back(value);
}

void TakeKeepOrder(const char*, const char* value, CommandLine* line) {
  if (!ParseKeepOrder(value, &line->keepOrder))
    RefuseValue(line, "/O= takes start, first, oldest, newest, shortest or longest.\n");
}

void TakeExcludedName(const char*, const char* value, CommandLine* line) {
  if (line->excludedNames.size() == kMaxExcludedNames) {
    RefuseCount(line, "Too many patterns.\n");
    return;
  }
  line->excludedNames.push_back(value);
}

void TakeDotDirectories(const char*, const char* value, CommandLine* line) {
  if (!SameWord(value, "on") && !SameWord(value, "off")) {
    RefuseValue(line, "/H= takes on or off.\n");
    return;
  }
  line->dotDirectories = SameWord(value, "on");
}

const OptionRow kOptions[] = {
    {'L', "/L=<dup_log>", "append the comparing log to dup_log (or /dev/stdout)", TakeLog},
    {'D', "/D=<delete_list>", "write the extra copies to a new list for Purgon32", TakeList},
    {'R', "/R=clone|link", "replace the extra copies by shared extents or hard links", TakeReclaim},
    {'K', "/K=<keep_dir>", "list no copy below keep_dir (repeatable)", TakeProtectedDir},
    {'O', "/O=<order>",
     "the copy kept: start|first|oldest|newest|shortest|longest (default: start)", TakeKeepOrder},
    {'X', "/X=<pattern>", "pass by names that match: * ? [...] (repeatable)", TakeExcludedName},
    {'H', "/H=on|off", "on: enter directories whose names begin with a dot (default: off)",
     TakeDotDirectories},
    {'J', "/J=<json_report>", "write a JSON report of the run to a new file", TakeReport},
};

// The options as a list for a line of text: "/L=, /D=, ... and /J=".
std::string OptionList() {
  std::string list;
  const size_t count = sizeof(kOptions) / sizeof(kOptions[0]);
  for (size_t k = 0; k < count; ++k) {
    if (k != 0) list += k + 1 == count ? " and " : ", ";
    list += std::string("/") + kOptions[k].letter + "=";
  }
  return list;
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
const OptionRow* OptionOf(const char* argument, const char** value) {
  for (const OptionRow& option : kOptions) {
    *value = OptionValue(argument, option.letter);
    if (*value != nullptr) return &option;
  }
  return nullptr;
}

}  // namespace

void ReadCommandLine(int argc, char** argv, CommandLine* line) {
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    const OptionRow* option = OptionOf(argv[i], &value);
    if (option == nullptr) {
      if (line->startPaths.size() == kMaxStartPaths) {
        RefuseCount(line, "Too many paths.\n");
      } else {
        line->startPaths.push_back(argv[i]);
      }
      continue;
    }
    line->optionsGiven.push_back(argv[i]);
    option->take(argv[i], value, line);
  }
  line->startPaths.push_back(nullptr);
  if (line->countRefusal == nullptr) line->filesBeforeRefusal = line->files.size();
  if (line->reclaims > 1) RefuseValue(line, "Too many reclaim modes.\n");
  // A list would name files the reclaim makes no longer copies.
  if (line->reclaims == 1 && line->listName != nullptr)
    RefuseValue(line, "/R= and /D= exclude each other.\n");
}

HelpRequest HelpAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h" || argument == "/?") return HelpRequest::kHelp;
    if (argument == "--version") return HelpRequest::kVersion;
  }
  return HelpRequest::kNone;
}

std::string UsageText() {
  std::string usage = "USAGE:   dupehunt <startpath> [<startpath>...] [/L=<dup_log>]\n";
  usage += std::string("EXAMPLE: dupehunt ") + ExampleStartPath() + " /L=dups.txt\n";
  const char* lead = "OPTIONS: ";
  for (const OptionRow& option : kOptions) {
    std::string form = option.form;
    form.resize(18, ' ');
    usage += lead + form + option.help + "\n";
    lead = "         ";
  }
  return usage + "         --help, -h, /?    show this help; --version: show the banner\n";
}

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

std::string TildeHint(char letter, const char* value) {
  if (value[0] != '~') return std::string();
  return std::string("The shell did not expand the ~ after /") + letter +
         "=: give the whole path, as in /" + letter + "=$HOME" +
         (value[1] == '/' || value[1] == '\0' ? ShowableText(value + 1) : std::string("/...")) +
         ".\n";
}
