// Black-box tests: the built Purgon32 run on list files in a temporary
// directory; standard output, the console, exit codes and the files left.
// The same tables run against the native program and, registered as Wine
// tests, against Purgon32.exe (see testing/program_under_test.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/text.h"
#include "testing/other_user.h"
#include "testing/program_under_test.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

// The banner line: version, attribution, build date (day zero-padded) and time.
const std::regex kBanner(
    "Purgon 1\\.2/Win32 .* [A-Z][a-z][a-z] [0-3][0-9] [0-9]{4} "
    "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\r\n");

const ProgramUnderTest& Under() { return ProgramUnderTest::Current(); }

RunResult RunPurgon(const std::vector<std::string>& args, const std::string& cwd) {
  RunOptions options = OptionsIn(cwd, "", args);
  options.terminal = true;  // so that anything written to the console shows
  return Under().Run(Program::kPurgon, options);
}

// Checks that the run printed the banner, then exactly text (LF line ends,
// sent as CR LF) on standard output, only console on the console (natively)
// and nothing on standard error, and ended with code.
void ExpectOutput(const RunResult& run, const std::string& text, int code,
                  const std::string& console = "") {
  SCOPED_TRACE(Under().name());
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, code);
  EXPECT_EQ(run.console, console);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.compare(0, 17, "Purgon 1.2/Win32 "), 0) << run.out;
  const size_t bannerEnd = run.out.find("\r\n") + 2;
  EXPECT_TRUE(std::regex_match(run.out.substr(0, bannerEnd), kBanner)) << run.out;
  EXPECT_EQ(run.out.substr(bannerEnd), Crlf(text));
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "./" repeated, then name: a relative path of exactly length bytes that
// names name in the current directory.
std::string DotPath(size_t length, const std::string& name) {
  std::string path;
  while (path.size() + 2 + name.size() <= length) path += "./";
  if (path.size() + name.size() < length) path += "/";
  return path + name;
}

// The files of the lists in which a cut could leave "report.txt" of
// "report.txt.bak", with their bytes.
const std::vector<std::pair<std::string, std::string>> kReportFiles = {
    {"first", "named first"},
    {"report.txt", "the only report"},
    {"report.txt.bak", "a backup"},
    {"last", "named last"}};

// Checks that each of files (name below dir, bytes) is gone when gone names
// it, and else is still there with its bytes.
void ExpectLeftWithTheirBytes(const std::string& dir,
                              const std::vector<std::pair<std::string, std::string>>& files,
                              const std::vector<std::string>& gone) {
  for (const auto& file : files) {
    const std::string path = dir + "/" + file.first;
    if (std::count(gone.begin(), gone.end(), file.first) != 0) {
      EXPECT_FALSE(FileExists(path)) << Under().name() << ": " << file.first;
    } else {
      ASSERT_TRUE(FileExists(path)) << Under().name() << ": " << file.first;
      EXPECT_EQ(ReadFile(path), file.second) << file.first;
    }
  }
}

TEST(PurgonTest, RefusesWrongArgumentsAndListsThatCannotBeOpened) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;
    int code;
  };
  const Case cases[] = {
      {"no argument", {}, "USAGE: Purgon32.exe <delete-list-file-name>\n", 1},
      {"two arguments",
       {"list.txt", "list.txt"},
       "USAGE: Purgon32.exe <delete-list-file-name>\n",
       1},
      {"missing list", {"missing.txt"}, "Error open file: missing.txt\n", 2},
      {"directory as list", {"dir"}, "Error open file: dir\n", 2},
      {"directory as list, trailing separator", {"dir/"}, "Error open file: dir/\n", 2},
      {"unreadable list", {"locked.txt"}, "Error open file: locked.txt\n", 2},
      {"control bytes in the list's name shown escaped",
       {"no\x1b[2J\x07list"},
       "Error open file: no\\x1B[2J\\x07list\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    WriteFile(tmp / "victim", "x");
    WriteFile(tmp / "list.txt", "victim\n");
    WriteFile(tmp / "locked.txt", "victim\n");
    MakeDirs(tmp / "dir");
    if (c.args == std::vector<std::string>{"locked.txt"}) {
      if (geteuid() == 0) {
        std::printf("unreadable list case skipped: root reads every file\n");
        continue;
      }
      chmod((tmp / "locked.txt").c_str(), 0);
    }
    ExpectOutput(RunPurgon(c.args, tmp.path()), c.expected, c.code);
    EXPECT_TRUE(FileExists(tmp / "victim"));
  }
}

TEST(PurgonTest, HelpAndVersionAnswerAndDeleteNothing) {
  const std::string help =
      "USAGE: Purgon32.exe <delete-list-file-name>\n"
      "Deletes every file the list names, one name a line (a list that dupehunt's /D=\n"
      "writes). --help, -h, /?: show this help; --version: show the banner.\n"
      "OPTIONS: -                  read the list from standard input\n"
      "         /N, --dry-run, -n  show what would be deleted and why not; delete nothing\n";
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--help"}, help},
      {{"-h"}, help},
      {{"/?"}, help},
      {{"--version"}, ""},
      // Beside another argument it is the wrong number of arguments.
      {{"--help", "list"}, "USAGE: Purgon32.exe <delete-list-file-name>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir tmp;
    WriteFile(tmp / "victim", "x");
    WriteFile(tmp / "--help", "victim\n");
    ExpectOutput(RunPurgon(c.args, tmp.path()), c.expected, c.args.size() == 1 ? 0 : 1);
    EXPECT_TRUE(FileExists(tmp / "victim"));
  }
  // A list of that name is reached as ./--help.
  TempDir tmp;
  WriteFile(tmp / "victim", "x");
  WriteFile(tmp / "--help", "victim\n");
  ExpectOutput(RunPurgon({"./--help"}, tmp.path()), "2 lines -- 1 files removed.\n", 0);
  EXPECT_FALSE(FileExists(tmp / "victim"));
}

enum class Kind { kFile, kReadOnly, kDirectory, kLink };

struct Entry {
  Kind kind;
  std::string name;
  std::string target = "";  // links only
};

void Create(const std::string& dir, const Entry& entry) {
  const std::string path = dir + "/" + entry.name;
  switch (entry.kind) {
    case Kind::kFile:
      WriteFile(path, "x");
      break;
    case Kind::kReadOnly:
      WriteFile(path, "x");
      ASSERT_EQ(chmod(path.c_str(), 0444), 0);
      break;
    case Kind::kDirectory:
      MakeDirs(path);
      break;
    case Kind::kLink:
      ASSERT_EQ(symlink(entry.target.c_str(), path.c_str()), 0);
      break;
  }
}

TEST(PurgonTest, DeletesWhatEachLineNamesAndReportsTheRest) {
  const ProgramUnderTest& under = Under();
  const size_t longest = under.longestPath();
  const size_t full = longest - 1;  // the longest name a line can hold
  const std::string fits = DotPath(full, "a");
  // What a case needs of the platform besides deleting plain files.
  enum Needs { kAny, kExactNames, kSymbolicLinks, kHiddenLinks };
  struct Case {
    const char* what;
    std::vector<Entry> entries;  // made in the working directory first
    std::string list;            // "{work}" stands for the working directory
    std::string expected;        // after the banner, LF line ends
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    Needs needs = kAny;
    int code = 0;  // 6 when a file a line names may still be there
  };
  // The reasons after "Unable to delete:", as the platform words them.
  const std::string gone = "  Reason: No such file or directory\n";
  const std::string directory = "  Reason: Is a directory\n";
  const std::string readOnly = "  Reason: it is read-only\n";
  const std::string cutByCtrlZ =
      "  Reason: a Ctrl-Z ends the list inside this line: the name may go on past it\n";
  const std::string hasNul = "  Reason: the line holds a NUL byte\n";
  const std::string tooLongReason =
      "  Reason: the line is longer than the longest name the system takes\n";
  const std::string tooLong = std::string(3 * longest, 'x');
  // Where a name can hold Ctrl-Z, a line that it cuts short is no name; on
  // Windows no name holds it and the text before it is the last name.
  const bool ctrlZInNames = !under.wine();
  const Case cases[] = {
      {"empty list", {}, "", "1 lines -- 0 files removed.\n", {}, {}},
      {"two names, final line end",
       {{Kind::kFile, "a"}, {Kind::kFile, "b"}},
       "a\nb\n",
       "3 lines -- 2 files removed.\n",
       {"a", "b"},
       {}},
      {"two names, no final line end",
       {{Kind::kFile, "a"}, {Kind::kFile, "b"}},
       "a\nb",
       "2 lines -- 2 files removed.\n",
       {"a", "b"},
       {}},
      {"CR LF line ends",
       {{Kind::kFile, "a"}, {Kind::kFile, "b"}},
       "a\r\nb\r\n",
       "3 lines -- 2 files removed.\n",
       {"a", "b"},
       {}},
      {"white space only lines",
       {{Kind::kFile, "a"}},
       " \t \n\n\v\f\r\na\n",
       "5 lines -- 1 files removed.\n",
       {"a"},
       {}},
      {"leading blanks are part of the name",
       {{Kind::kFile, " a"}, {Kind::kFile, "a"}},
       " a\n",
       "2 lines -- 1 files removed.\n",
       {" a"},
       {"a"}},
      {"trailing blanks, tabs and CR trimmed",
       {{Kind::kFile, "a"}, {Kind::kFile, "b"}},
       "a \t\r \t\r\nb\r\n",
       "3 lines -- 2 files removed.\n",
       {"a", "b"},
       {}},
      {"lone CR inside a name",
       {{Kind::kFile, "a\rb"}, {Kind::kFile, "a"}, {Kind::kFile, "b"}},
       "a\rb\n",
       "2 lines -- 1 files removed.\n",
       {"a\rb"},
       {"a", "b"},
       kExactNames},
      {"Ctrl-Z ends the list mid-line",
       {{Kind::kFile, "a"}, {Kind::kFile, "b"}, {Kind::kFile, "bc"}, {Kind::kFile, "c"}},
       std::string("a\nb\032c\nc\n"),
       ctrlZInNames ? "Unable to delete: b\n" + cutByCtrlZ + "2 lines -- 1 files removed.\n"
                    : "2 lines -- 2 files removed.\n",
       ctrlZInNames ? std::vector<std::string>{"a"} : std::vector<std::string>{"a", "b"},
       ctrlZInNames ? std::vector<std::string>{"b", "bc", "c"}
                    : std::vector<std::string>{"bc", "c"},
       kAny,
       ctrlZInNames ? 6 : 0},
      {"a name holding Ctrl-Z does not delete the file named by the text before it",
       {{Kind::kFile, "report"}, {Kind::kFile, "report\032old"}},
       std::string("report\032old\n"),
       "Unable to delete: report\n" + cutByCtrlZ + "1 lines -- 0 files removed.\n",
       {},
       {"report", "report\032old"},
       kExactNames,
       6},
      {"a cut line is shown as read, control bytes escaped",
       {{Kind::kFile, "a"}},
       std::string("a\t\r\032\n"),
       ctrlZInNames ? "Unable to delete: a\\t\\r\n" + cutByCtrlZ + "1 lines -- 0 files removed.\n"
                    : "1 lines -- 1 files removed.\n",
       ctrlZInNames ? std::vector<std::string>{} : std::vector<std::string>{"a"},
       ctrlZInNames ? std::vector<std::string>{"a"} : std::vector<std::string>{},
       kAny,
       ctrlZInNames ? 6 : 0},
      {"Ctrl-Z at the start of a line cuts nothing",
       {{Kind::kFile, "a"}, {Kind::kFile, "b"}},
       std::string("a\r\n\032b\n"),
       "2 lines -- 1 files removed.\n",
       {"a"},
       {"b"}},
      {"blank last line before Ctrl-Z",
       {{Kind::kFile, "a"}},
       std::string("a\n\n\032"),
       "3 lines -- 1 files removed.\n",
       {"a"},
       {}},
      {"high bytes at the end kept",
       {{Kind::kFile, "a"}, {Kind::kFile, "a\xa0"}, {Kind::kFile, "b"}, {Kind::kFile, "b\xff"}},
       "a\xa0\nb\xff\n",
       "3 lines -- 2 files removed.\n",
       {"a\xa0", "b\xff"},
       {"a", "b"},
       kExactNames},
      {"longest name that fits",
       {{Kind::kFile, "a"}},
       fits + "\n",
       "2 lines -- 1 files removed.\n",
       {"a"},
       {}},
      {"one byte too long: reported once, nothing of it deleted",
       {{Kind::kFile, "a"}, {Kind::kFile, "abc"}, {Kind::kFile, "c"}, {Kind::kFile, "d"}},
       fits + "bc\nd\n",
       "Unable to delete: " + fits + "\n" + tooLongReason + "3 lines -- 1 files removed.\n",
       {"d"},
       {"a", "abc", "c"},
       kAny,
       6},
      {"far too long: one line, reported once",
       {{Kind::kFile, "x"}},
       tooLong + "\nx",
       "Unable to delete: " + tooLong.substr(0, full) + "\n" + tooLongReason +
           "2 lines -- 1 files removed.\n",
       {"x"},
       {},
       kAny,
       6},
      {"long trailing white space is no part of the name",
       {{Kind::kFile, "a"}},
       "a" + std::string(2 * longest, ' ') + "\n",
       "2 lines -- 1 files removed.\n",
       {"a"},
       {}},
      {"long white space only line names nothing",
       {},
       std::string(2 * longest, '\t') + "\n",
       "2 lines -- 0 files removed.\n",
       {},
       {}},
      {"NUL inside a line",
       {{Kind::kFile, "ab"}, {Kind::kFile, "abc"}},
       std::string("ab\0c\n", 5),
       "Unable to delete: ab\n" + hasNul + "2 lines -- 0 files removed.\n",
       {},
       {"ab", "abc"},
       kAny,
       6},
      {"NUL at the start of a line",
       {{Kind::kFile, "a"}},
       std::string("\0a\na\n", 5),
       "Unable to delete: \n" + hasNul + "3 lines -- 1 files removed.\n",
       {"a"},
       {},
       kAny,
       6},
      {"control bytes in names shown escaped",
       {},
       "gone\x1b[2J\nmissing\x07\tname\x7f\n\x1b]0;title\x07\n",
       "Unable to delete: gone\\x1B[2J\n" + gone + "Unable to delete: missing\\x07\\tname\\x7F\n" +
           gone + "Unable to delete: \\x1B]0;title\\x07\n" + gone + "4 lines -- 0 files removed.\n",
       {},
       {}},
      {"C1 control bytes shown escaped, a backslash then doubled",
       {{Kind::kReadOnly,
         "r\xC2\x9B"
         "2J\\n"}},
       "gone\x9b"
       "31m\nr\xC2\x9B"
       "2J\\n\nplain\\n\xC3\xA9\n",
       "Unable to delete: gone\\x9B31m\n" + gone + "Unable to delete: r\\xC2\\x9B2J\\\\n\n" +
           readOnly + "Unable to delete: plain\\n\xC3\xA9\n" + gone +
           "4 lines -- 0 files removed.\n",
       {},
       {"r\xC2\x9B"
        "2J\\n"},
       kExactNames,
       6},
      {"read-only file with control bytes in its name",
       {{Kind::kReadOnly, "r\x1b[1m\x01x"}},
       "r\x1b[1m\x01x\n",
       "Unable to delete: r\\x1B[1m\\x01x\n" + readOnly + "2 lines -- 0 files removed.\n",
       {},
       {"r\x1b[1m\x01x"},
       kExactNames,
       6},
      {"read-only file",
       {{Kind::kReadOnly, "r"}},
       "r\n",
       "Unable to delete: r\n" + readOnly + "2 lines -- 0 files removed.\n",
       {},
       {"r"},
       kAny,
       6},
      {"directory",
       {{Kind::kDirectory, "d"}},
       "d\n",
       "Unable to delete: d\n" + directory + "2 lines -- 0 files removed.\n",
       {},
       {"d"},
       kAny,
       6},
      {"missing file",
       {},
       "nope\n",
       "Unable to delete: nope\n" + gone + "2 lines -- 0 files removed.\n",
       {},
       {}},
      {"file named twice",
       {{Kind::kFile, "a"}},
       "a\na\n",
       "Unable to delete: a\n" + gone + "3 lines -- 1 files removed.\n",
       {"a"},
       {}},
      {"wildcards are not expanded",
       {{Kind::kFile, "a"}},
       "*\n?\n",
       "Unable to delete: *\n" + gone + "Unable to delete: ?\n" + gone +
           "3 lines -- 0 files removed.\n",
       {},
       {"a"}},
      {"relative name from the current directory",
       {{Kind::kFile, "sub/f"}},
       "sub/f\n",
       "2 lines -- 1 files removed.\n",
       {"sub/f"},
       {"sub"}},
      {"absolute name",
       {{Kind::kFile, "g"}},
       "{work}/g\n",
       "2 lines -- 1 files removed.\n",
       {"g"},
       {}},
      {"symbolic links removed, never their targets",
       {{Kind::kFile, "target"},
        {Kind::kDirectory, "d"},
        {Kind::kFile, "d/inner"},
        {Kind::kLink, "to-file", "target"},
        {Kind::kLink, "to-dir", "d"},
        {Kind::kLink, "dangling", "nowhere"}},
       "to-file\nto-dir\ndangling\n",
       "4 lines -- 3 files removed.\n",
       {"to-file", "to-dir", "dangling"},
       {"target", "d", "d/inner"},
       kSymbolicLinks},
      {"links that look like what they lead to are refused, their targets kept",
       {{Kind::kFile, "target"},
        {Kind::kDirectory, "d"},
        {Kind::kFile, "d/inner"},
        {Kind::kLink, "to-file", "target"},
        {Kind::kLink, "to-dir", "d"}},
       "to-file\nto-dir\n",
       "Unable to delete: to-file\n  Reason: \"to-file\" is a symbolic link, junction or mount "
       "point: not deleted\nUnable to delete: to-dir\n" +
           directory + "3 lines -- 0 files removed.\n",
       {},
       {"target", "d", "d/inner", "to-file", "to-dir"},
       kHiddenLinks,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.needs == kExactNames && !under.exactNames()) ||
        (c.needs == kSymbolicLinks && !under.symbolicLinks()) ||
        (c.needs == kHiddenLinks && under.symbolicLinks())) {
      std::printf("case \"%s\" skipped: the %s build sees names differently\n", c.what,
                  under.name());
      continue;
    }
    TempDir tmp;
    const std::string work = tmp / "work";
    MakeDirs(work);
    for (const Entry& entry : c.entries) Create(work, entry);
    const std::string workPath = under.Path(work);
    WriteFile(tmp / "list.txt", Replace(c.list, "{work}", workPath));
    ExpectOutput(RunPurgon({under.Path(tmp / "list.txt")}, work),
                 Replace(c.expected, "{work}", workPath), c.code);
    for (const std::string& name : c.gone) EXPECT_FALSE(FileExists(work + "/" + name)) << name;
    for (const std::string& name : c.kept) EXPECT_TRUE(FileExists(work + "/" + name)) << name;
  }
}

// Each name of a line is reached as it is written: a trailing dot is part
// of the name (the Windows build gives no name to the system's clean-up),
// ".." is the directory above. A directory link on the way is followed
// natively when it is the caller's in the caller's directory; the Windows
// build refuses a line through any reparse point, whoever made it.
TEST(PurgonTest, LinesAreReachedExactlyAsWritten) {
  const ProgramUnderTest& under = Under();
  const std::string gone = "  Reason: No such file or directory\n";
  struct Case {
    const char* what;
    std::string line;      // "{work}" stands for the working directory
    std::string expected;  // "{line}" stands for the line as the list has it
    int code;
    std::vector<std::string> gone;
  };
  const std::string throughLink = under.wine()
                                      ? "Unable to delete: {line}\n  Reason: \"dirlink\" is a "
                                        "symbolic link, junction or mount point: not followed\n"
                                        "2 lines -- 0 files removed.\n"
                                      : "2 lines -- 1 files removed.\n";
  const Case cases[] = {
      {"a trailing dot",
       "b/photo.",
       "Unable to delete: {line}\n" + gone + "2 lines -- 0 files removed.\n",
       0,
       {}},
      {"trailing dots, whole name",
       "{work}/b/photo...",
       "Unable to delete: {line}\n" + gone + "2 lines -- 0 files removed.\n",
       0,
       {}},
      {"a directory with a trailing dot",
       "b./photo",
       "Unable to delete: {line}\n" + gone + "2 lines -- 0 files removed.\n",
       0,
       {}},
      {"the directory above", "b/../b/photo", "2 lines -- 1 files removed.\n", 0, {"b/photo"}},
      {"a directory link on the way", "{work}/dirlink/pic.jpg", throughLink, under.wine() ? 6 : 0,
       under.wine() ? std::vector<std::string>{} : std::vector<std::string>{"outside/pic.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string work = tmp / "work";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"b/photo", "the only photo"}, {"outside/pic.jpg", "a picture outside the tree"}};
    for (const auto& file : files) WriteFile(work + "/" + file.first, file.second);
    ASSERT_EQ(symlink((work + "/outside").c_str(), (work + "/dirlink").c_str()), 0);
    const std::string workPath = under.Path(work);
    // The Windows build is given the line with its own separators.
    std::string line = Replace(c.line, "{work}", workPath);
    if (under.wine()) std::replace(line.begin(), line.end(), '/', '\\');
    WriteFile(tmp / "list.txt", line + "\n");
    const std::string expected = Replace(c.expected, "{line}", line);
    ExpectOutput(RunPurgon({under.Path(tmp / "list.txt")}, work), expected, c.code);
    ExpectLeftWithTheirBytes(work, files, c.gone);
  }
}

// In a list whose lines end in CR LF, a last line without its line end may
// be what is left of a longer name (a copy cut short by a full disk):
// "report.txt" of "report.txt.bak". It is not deleted; a warning names it
// and the code is 7, or 6 when a file another line names is left too. A
// file already gone is no failure: a second run over a list ends with 0.
TEST(PurgonTest, ACutLastLineIsNotDeletedAndTheCodeTellsWhatWasLeft) {
  const std::string cut =
      "Warning: not deleted, as the list may have been cut short here (its lines end in CR LF, "
      "its last line has no line end): report.txt\n";
  const std::string gone = "  Reason: No such file or directory\n";
  struct Case {
    const char* what;
    std::string list;
    std::string expected;  // after the banner
    int code;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"CR LF lines, the last one without its line end",
       "first\r\nreport.txt",
       cut + "2 lines -- 1 files removed.\n",
       7,
       {"first"}},
      {"the last line ends in a CR alone",
       "first\r\nreport.txt\r",
       cut + "2 lines -- 1 files removed.\n",
       7,
       {"first"}},
      {"a file left by another line comes first",
       "first\r\ndir\r\nreport.txt",
       "Unable to delete: dir\n  Reason: Is a directory\n" + cut + "3 lines -- 1 files removed.\n",
       6,
       {"first"}},
      {"LF lines, the last one without its line end, are whole",
       "first\nreport.txt",
       "2 lines -- 2 files removed.\n",
       0,
       {"first", "report.txt"}},
      {"CR LF lines, each ended",
       "first\r\nreport.txt\r\n",
       "3 lines -- 2 files removed.\n",
       0,
       {"first", "report.txt"}},
      {"white space after the last line end names nothing",
       "first\r\n \t",
       "2 lines -- 1 files removed.\n",
       0,
       {"first"}},
      {"files already gone are no failure",
       "gone1\r\ngone2\r\n",
       "Unable to delete: gone1\n" + gone + "Unable to delete: gone2\n" + gone +
           "3 lines -- 0 files removed.\n",
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    for (const auto& file : kReportFiles) WriteFile(tmp / file.first, file.second);
    MakeDirs(tmp / "dir");
    WriteFile(tmp / "list.txt", c.list);
    ExpectOutput(RunPurgon({"list.txt"}, tmp.path()), c.expected, c.code);
    ExpectLeftWithTheirBytes(tmp.path(), kReportFiles, c.gone);
  }
}

// The command that the README gives users to turn the comparing log dups.txt
// into the delete list delete.txt: the indented lines from the one that
// starts with "awk '" to the one that ends with "> delete.txt".
std::string RecipeFromReadme() {
  const std::string readme = ReadFile(README_PATH);
  const std::string indent = "    ";
  const size_t start = readme.find("\n" + indent + "awk '");
  if (start == std::string::npos) return "";
  std::string command;
  for (size_t at = start + 1; at < readme.size() && readme.compare(at, 4, indent) == 0;) {
    size_t end = readme.find('\n', at);
    if (end == std::string::npos) end = readme.size();
    const std::string line = readme.substr(at + indent.size(), end - at - indent.size());
    command += line;
    if (line.size() >= 12 && line.compare(line.size() - 12, 12, "> delete.txt") == 0)
      return command;
    command += "\n";
    at = end + 1;
  }
  return "";
}

struct RecipeRun {
  int exitCode = -1;
  std::string list;  // delete.txt
  std::string err;
};

// Runs the README's command in dir, on the log dir/dups.txt.
RecipeRun RunRecipe(const std::string& dir) {
  RunOptions edit;
  edit.args = {"/bin/sh", "-c", RecipeFromReadme()};
  edit.cwd = dir;
  edit.terminal = false;
  const RunResult run = RunProgram(edit);
  RecipeRun result;
  result.exitCode = run.exitCode;
  result.err = run.err;
  if (FileExists(dir + "/delete.txt")) result.list = ReadFile(dir + "/delete.txt");
  return result;
}

// Splits CR LF text into lines.
std::vector<std::string> CrlfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(PurgonWorkflowTest, ListMadeFromFinderLogDeletesExactlyTheExtraCopies) {
  if (!FileExists("/usr/bin/awk")) GTEST_SKIP() << "no awk on this machine";
  const ProgramUnderTest& under = Under();
  TempDir tmp;
  const std::string tree = tmp / "tree";
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 23);
  std::string bigOther = big;
  bigOther[4999] = '#';
  const std::string small = "a small file of its own\n";
  const std::vector<std::vector<std::string>> groups = {
      {tree + "/a1", tree + "/sub/a2", tree + "/sub/deep/a3"},
      {tree + "/b1", tree + "/other/b2"},
  };
  for (const std::string& path : groups[0]) WriteFile(path, big);
  for (const std::string& path : groups[1]) WriteFile(path, small);
  const std::vector<std::string> singles = {tree + "/same-size", tree + "/other/single"};
  WriteFile(singles[0], bigOther);
  WriteFile(singles[1], "nothing like it\n");
  MakeDirs(tmp / "temp");

  const RunResult found = under.Run(
      Program::kDupehunt, OptionsIn(tmp.path(), tmp / "temp", {under.Path(tree), "/L=dups.txt"}));
  ASSERT_EQ(found.exitCode, 0) << StripSpinner(found.console);
  const std::string log = ReadFile(tmp / "dups.txt");

  const RecipeRun edit = RunRecipe(tmp.path());
  ASSERT_EQ(edit.exitCode, 0) << edit.err;
  const std::string& list = edit.list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;

  ExpectOutput(RunPurgon({"delete.txt"}, tmp.path()), "4 lines -- 3 files removed.\n", 0);

  // The first path of each group in the log is the copy that stays.
  const std::vector<std::string> lines = CrlfLines(log);
  std::vector<std::string> firsts;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == " " && lines[i + 1] != "Summary:") firsts.push_back(lines[i + 1]);
  }
  ASSERT_EQ(firsts.size(), 2u) << log;
  for (const std::vector<std::string>& group : groups) {
    int left = 0;
    for (const std::string& path : group) {
      if (!FileExists(path)) continue;
      ++left;
      EXPECT_NE(std::find(firsts.begin(), firsts.end(), under.Path(path)), firsts.end()) << path;
    }
    EXPECT_EQ(left, 1) << group[0];
  }
  for (const std::string& path : singles) EXPECT_TRUE(FileExists(path)) << path;
}

// A comparing log's section as the finder writes it, CR LF line ends: each
// group's paths after a line holding one blank, then the summary with its
// first figures lines: 7 for a whole summary, 0 for none (an aborted run).
std::string LogSection(const std::vector<std::vector<std::string>>& groups, int figures = 7) {
  std::string text = "\nDUPEHUNT comparing log:\n";
  for (const std::vector<std::string>& group : groups) {
    text += " \n";
    for (const std::string& path : group) text += path + "\n";
  }
  const char* const summary[] = {"  Total files..........9",
                                 "    Empty files........0",
                                 "  Duplicated files.....5",
                                 "    Duplicated bytes...50",
                                 "  Waste files..........3",
                                 "    Waste bytes........30",
                                 "    Space wasted.......12288 bytes for cluster size==4096"};
  if (figures > 0) text += " \nSummary:\n";
  for (int i = 0; i < figures; ++i) text += std::string(summary[i]) + "\n";
  if (figures == 7) text += "\n";
  return Crlf(text);
}

// The recipe as a manual page shows it, in roff escapes turned back into
// plain text: from the line that starts with "awk \(aq" to "> delete.txt".
std::string RecipeFromManual(const std::string& page) {
  const std::string text = ReadFile(page);
  const size_t start = text.find("\nawk \\(aq");
  if (start == std::string::npos) return "";
  const size_t end = text.find("> delete.txt", start);
  if (end == std::string::npos) return "";
  std::string recipe = text.substr(start + 1, end + 12 - start - 1);
  const std::pair<const char*, const char*> escapes[] = {
      {"\\(aq", "'"}, {"\\e", "\\"}, {"\\-", "-"}};
  for (const auto& escape : escapes) recipe = Replace(recipe, escape.first, escape.second);
  return recipe;
}

TEST(PurgonRecipeTest, ManualPagesShowTheReadmeRecipe) {
  const std::string readme = RecipeFromReadme();
  ASSERT_NE(readme, "");
  const std::string dir = std::string(README_PATH).substr(0, std::string(README_PATH).rfind('/'));
  for (const char* page : {"/man/dupehunt.1", "/man/Purgon32.1"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(RecipeFromManual(dir + page), readme);
  }
}

TEST(PurgonRecipeTest, ListsTheLastRunOnlyWhenItsSummaryIsThere) {
  if (!FileExists("/usr/bin/awk")) GTEST_SKIP() << "no awk on this machine";
  ASSERT_NE(RecipeFromReadme(), "") << "no awk command in " << README_PATH;
  const std::vector<std::vector<std::string>> earlier = {{"/p/a1", "/p/a2", "/p/a3"}};
  const std::vector<std::vector<std::string>> last = {{"/p/b1", "/p/b 2"},
                                                      {"/q/c1", "/q/c2", "/q/c 3"}};
  const std::string lastList = "/p/b 2\n/q/c2\n/q/c 3\n";
  struct Case {
    const char* what;
    std::string log;
    std::string list;  // LF line ends
    bool listed;       // false: the command fails and says why
  };
  const Case cases[] = {
      {"one complete run", LogSection(last), lastList, true},
      {"two runs: the last one only", LogSection(earlier) + LogSection(last), lastList, true},
      {"a complete run after an aborted one", LogSection(earlier, 0) + LogSection(last), lastList,
       true},
      {"the last run was aborted: no summary", LogSection(last) + LogSection(earlier, 0), "",
       false},
      {"the last run was cut off inside its summary", LogSection(earlier) + LogSection(last, 4), "",
       false},
      {"the last run found no groups", LogSection(last) + LogSection({}), "", true},
      {"no run at all", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    WriteFile(tmp / "dups.txt", c.log);
    const RecipeRun run = RunRecipe(tmp.path());
    EXPECT_EQ(run.list, c.list);
    if (c.listed) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.exitCode, 0);
      EXPECT_NE(run.err, "") << "the command must say why it lists nothing";
    }
  }
}

// A whole comparing log names every copy of each group, the one to keep too:
// given as a list it is refused before anything is deleted; so is a piece
// of one, a list holding any line that only a log has (a separator of one
// blank, "Summary:", a figures line), as what is left of a log cut without
// its heading (tail -n +3) still names the copies to keep.
TEST(PurgonTest, AWholeLogOrAPieceOfOneIsRefusedBeforeAnythingIsDeleted) {
  const ProgramUnderTest& under = Under();
  const std::vector<std::vector<std::string>> groups = {{"a1", "a2"}, {"b1", "b2", "b3"}};
  const std::string refused =
      "Not a delete list: list.txt\n"
      "It is a dupehunt log, which names every copy of each group, the one to keep too.\n"
      "Nothing deleted. Make a delete list with: dupehunt <startpath>... /D=<list>\n";
  const auto piece = [](int line, const std::string& text) {
    return "Not a delete list: list.txt\nLine " + std::to_string(line) +
           " is a line of a dupehunt log, never a name: \"" + text +
           "\"\n"
           "It is a piece of a log, which names every copy of each group, the one to keep too.\n"
           "Nothing deleted. Make a delete list with: dupehunt <startpath>... /D=<list>\n";
  };
  const std::string log = LogSection(groups);
  struct Case {
    const char* what;
    std::string list;
    std::string expected;  // after the banner, LF line ends
    int code;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"a whole log", LogSection(groups), refused, 5, {}},
      {"a log of two runs", LogSection(groups) + LogSection({{"b1", "b2"}}), refused, 5, {}},
      {"the heading after names, LF line ends",
       "a2\nb2\nDUPEHUNT comparing log:\n",
       refused,
       5,
       {}},
      {"the heading with trailing blanks", "a2\nDUPEHUNT comparing log: \t\n", refused, 5, {}},
      {"the heading as the last line, no line end", "a2\nDUPEHUNT comparing log:", refused, 5, {}},
      {"the log without its heading (tail -n +3)",
       log.substr(log.find("\r\n", 2) + 2),
       piece(1, " "),
       5,
       {}},
      {"a list cut down from a log, separators and summary left in",
       Crlf("a2\n \nb2\nb3\n \nSummary:\n  Total files..........9\n"),
       piece(2, " "),
       5,
       {}},
      {"the summary's heading alone", "a2\nb2\nSummary:\n", piece(3, "Summary:"), 5, {}},
      {"a figures line alone, LF line ends",
       "a2\n    Waste bytes........30\n",
       piece(2, "    Waste bytes........30"),
       5,
       {}},
      {"the space wasted line alone",
       Crlf("a2\n    Space wasted.......12288 bytes for cluster size==4096\n"),
       piece(2, "    Space wasted.......12288 bytes for cluster size==4096"),
       5,
       {}},
      {"a separator as the last line, no line end", "a2\nb2\n ", piece(3, " "), 5, {}},
      // Names that only look like those lines are names.
      {"lines of two blanks, a name after Summary:, figures without dots",
       "a2\n  \nSummary: b2\n  Total files 9\n  Waste files....x\n",
       "Unable to delete: Summary: b2\n  Reason: No such file or directory\n"
       "Unable to delete:   Total files 9\n  Reason: No such file or directory\n"
       "Unable to delete:   Waste files....x\n  Reason: No such file or directory\n"
       "6 lines -- 1 files removed.\n",
       0,
       {"a2"}},
      {"a heading with a blank before it is a name",
       " DUPEHUNT comparing log:\na2\nb2\n",
       "Unable to delete:  DUPEHUNT comparing log:\n  Reason: No such file or directory\n"
       "4 lines -- 2 files removed.\n",
       0,
       {"a2", "b2"}},
      {"a heading after the Ctrl-Z that ends the list",
       std::string("a2\n\032\nDUPEHUNT comparing log:\n"),
       "2 lines -- 1 files removed.\n",
       0,
       {"a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    for (const auto& group : groups) {
      for (const std::string& name : group) WriteFile(tmp / name, "copy of " + group[0]);
    }
    WriteFile(tmp / "list.txt", c.list);
    ExpectOutput(RunPurgon({"list.txt"}, tmp.path()), c.expected, c.code);
    for (const auto& group : groups) {
      for (const std::string& name : group) {
        const bool gone = std::count(c.gone.begin(), c.gone.end(), name) != 0;
        EXPECT_EQ(FileExists(tmp / name), !gone) << under.name() << ": " << name;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// POSIX only: other users' symbolic links, made with lchown, so as root.

constexpr uid_t kOtherUser = OtherUser::kUid;  // nobody

// The README's way from a log to deleted copies, on a tree that also holds
// every name that could turn a list against its user: only the extra copies
// of the ordinary duplicates go.
TEST(PurgonPosixTest, ReadmeWorkflowOnHostileNamesDeletesExactlyTheExtraCopies) {
  if (!FileExists("/usr/bin/awk")) GTEST_SKIP() << "no awk on this machine";
  const ProgramUnderTest& under = ProgramUnderTest::Native();
  TempDir tmp;
  const std::string tree = tmp / "tree";
  const std::string a(3000, 'a');
  const std::string b = "the b contents\n";
  // Ordinary duplicates: one copy of each group stays.
  const std::vector<std::vector<std::string>> groups = {{tree + "/a1", tree + "/sub/a2"},
                                                        {tree + "/b1", tree + "/sub/b2"}};
  for (const std::string& path : groups[0]) WriteFile(path, a);
  for (const std::string& path : groups[1]) WriteFile(path, b);
  // Hostile names holding copies, and the unique files they would name.
  const std::vector<std::pair<std::string, std::string>> survivors = {
      {tree + "/b\n..\nimportant", a},
      {tmp / "important", "the only copy"},
      {tree + "/keep ", b},
      {tree + "/keep", "unique keep"},
      {tree + "/notes.txt\x1a", a},
      {tree + "/notes.txt", "unique notes"},
      {tree + "/\x1b]0;owned\x07", b},
      {tree + "/x\x1b[2J", a},
      {tree + "/dir\nwith/inner", a},
  };
  for (const auto& file : survivors) WriteFile(file.first, file.second);
  MakeDirs(tmp / "temp");

  const RunResult found =
      under.Run(Program::kDupehunt, OptionsIn(tmp.path(), tmp / "temp", {tree, "/L=dups.txt"}));
  ASSERT_EQ(found.exitCode, 0) << StripSpinner(found.console);
  const RecipeRun edit = RunRecipe(tmp.path());
  ASSERT_EQ(edit.exitCode, 0) << edit.err;
  EXPECT_EQ(std::count(edit.list.begin(), edit.list.end(), '\n'), 2) << edit.list;
  ExpectOutput(RunPurgon({"delete.txt"}, tmp.path()), "3 lines -- 2 files removed.\n", 0);

  for (const std::vector<std::string>& group : groups) {
    int left = 0;
    for (const std::string& path : group) left += FileExists(path) ? 1 : 0;
    EXPECT_EQ(left, 1) << group[0];
  }
  for (const auto& file : survivors) {
    ASSERT_TRUE(FileExists(file.first)) << ShowableText(file.first.c_str());
    EXPECT_EQ(ReadFile(file.first), file.second) << ShowableText(file.first.c_str());
  }
}

TEST(PurgonPosixTest, FollowsOnlyRootsAndTheCallersLinksToDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: another user's link is made with lchown";
  struct Case {
    const char* what;
    std::string list;  // "{work}" stands for the working directory
    uid_t viaOwner;    // of the link work/via -> elsewhere
    std::string expected;
    bool victimGone;  // elsewhere/victim
    bool viaGone;
  };
  const std::string theirs =
      "  Reason: \"via\" is a symbolic link of another user, nobody (uid 65534): not followed\n";
  const std::string refused =
      "Unable to delete: via/victim\n" + theirs + "2 lines -- 0 files removed.\n";
  const Case cases[] = {
      {"root's link is followed", "via/victim\n", 0, "2 lines -- 1 files removed.\n", true, false},
      {"another user's link is not", "via/victim\n", kOtherUser, refused, false, false},
      {"another user's link behind root's", "hop/victim\n", kOtherUser,
       "Unable to delete: hop/victim\n" + theirs + "2 lines -- 0 files removed.\n", false, false},
      {"absolute name through another user's link", "{work}/via/victim\n", kOtherUser,
       "Unable to delete: {work}/via/victim\n" + theirs + "2 lines -- 0 files removed.\n", false,
       false},
      {"another user's link as the last name is removed itself", "via\n", kOtherUser,
       "2 lines -- 1 files removed.\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string work = tmp / "work";
    MakeDirs(work);
    WriteFile(tmp / "elsewhere/victim", "kept unless followed");
    ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (work + "/via").c_str()), 0);
    ASSERT_EQ(lchown((work + "/via").c_str(), c.viaOwner, c.viaOwner), 0);
    ASSERT_EQ(symlink("via", (work + "/hop").c_str()), 0);
    WriteFile(tmp / "list.txt", Replace(c.list, "{work}", work));
    ExpectOutput(RunPurgon({tmp / "list.txt"}, work), Replace(c.expected, "{work}", work),
                 c.victimGone || c.viaGone ? 0 : 6);
    EXPECT_EQ(FileExists(tmp / "elsewhere/victim"), !c.victimGone);
    EXPECT_EQ(FileExists(work + "/via"), !c.viaGone);
  }
}

TEST(PurgonPosixTest, DirectorySwappedForALinkBeforeTheDeleteIsFollowedOnlyWhenTrusted) {
  // The test-only build holds before it deletes; meanwhile the directory of
  // the listed name is swapped for a link to another directory, as another
  // user could do between the writing of the list and the deletion.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: another user's link is made with lchown";
  struct Case {
    const char* what;
    uid_t linkOwner;
    std::string expected;  // "{work}" stands for the working directory
    bool victimGone;       // the file in the link's target
  };
  const Case cases[] = {
      {"another user's link", kOtherUser,
       "Unable to delete: {work}/dir/victim\n  Reason: \"dir\" is a symbolic link of another "
       "user, nobody (uid 65534): not followed\n2 lines -- 0 files removed.\n",
       false},
      {"root's link", 0, "2 lines -- 1 files removed.\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string work = tmp / "work";
    WriteFile(work + "/dir/victim", "listed");
    WriteFile(tmp / "elsewhere/victim", "not listed");
    WriteFile(tmp / "list.txt", work + "/dir/victim\n");
    const std::string held = tmp / "held";
    const std::string go = tmp / "go";
    bool swapped = false;
    std::thread swapper([&] {
      for (int i = 0; i < 6000 && !FileExists(held); ++i) usleep(10000);
      swapped = FileExists(held) &&
                rename((work + "/dir").c_str(), (work + "/moved").c_str()) == 0 &&
                symlink((tmp / "elsewhere").c_str(), (work + "/dir").c_str()) == 0 &&
                lchown((work + "/dir").c_str(), c.linkOwner, c.linkOwner) == 0;
      WriteFile(go, "");
    });
    RunOptions options = ProgramIn(work, "", PURGON_FAULTY_PATH, {tmp / "list.txt"});
    AddFaults(&options, "delete:match=victim:await=" + go + ":ready=" + held);
    const RunResult run = RunProgram(options);
    swapper.join();
    EXPECT_TRUE(swapped) << "the program never held before its delete";
    ExpectOutput(run, Replace(c.expected, "{work}", work), c.victimGone ? 0 : 6,
                 "[fault: waiting]\n");
    EXPECT_EQ(FileExists(tmp / "elsewhere/victim"), !c.victimGone);
    EXPECT_TRUE(FileExists(work + "/moved/victim")) << "the listed file, moved away";
  }
}

// A list another user could have put where it is read, or could have
// changed: Purgon32 deletes nothing, says why and ends with code 3. The same
// places with only the caller's and root's hands on them are lists as ever.
TEST(PurgonPosixTest, ListsAnotherUserCouldHavePutOrChangedDeleteNothing) {
  // The attacker: another user on the same machine.
  const OtherUser attacker = OtherUser::Nobody();
  if (!attacker.ready()) GTEST_SKIP() << attacker.why();
  const std::string place =
      "A directory on its way, or a symbolic link, is another user's or can be written by others: "
      "someone else could have put this list there.\n";
  const std::string file =
      "It belongs to another user or can be written by others: someone else could have changed "
      "it.\n";
  struct Case {
    const char* what;
    // Made as root in the temporary directory, then done as the other user
    // (sh commands, in that directory); "{unique}" is the file to survive.
    std::string setUp;
    std::string attack;
    std::string cwd;   // below the temporary directory
    std::string list;  // the argument
    std::string why;   // empty: the list is taken
  };
  const Case cases[] = {
      {"a world-writable directory on the way: the list's directory swapped",
       "mkdir -m 777 shared && mkdir shared/victim && echo {keep} > shared/victim/list.txt",
       "mv shared/victim shared/old && mkdir shared/victim && echo {unique} > "
       "shared/victim/list.txt",
       "", "shared/victim/list.txt", place},
      {"a relative name whose start directory lies in a world-writable one",
       "mkdir -m 777 shared && mkdir shared/victim && echo {unique} > shared/victim/list.txt", "",
       "shared/victim", "list.txt", place},
      {"that start directory named through /proc/self/cwd",
       "mkdir -m 777 shared && mkdir shared/victim && echo {unique} > shared/victim/list.txt", "",
       "shared/victim", "/proc/self/cwd/list.txt", place},
      {"another user's link one level up in a sticky directory",
       "mkdir -m 1777 sticky && mkdir elsewhere && echo {unique} > elsewhere/list.txt",
       "ln -s ../elsewhere sticky/victim", "", "sticky/victim/list.txt", place},
      {"another user's link as the list itself",
       "mkdir -m 1777 sticky && echo {unique} > planted.txt",
       "ln -s ../planted.txt sticky/list.txt", "", "sticky/list.txt", place},
      {"a list another user owns", "mkdir -m 1777 sticky",
       "echo {unique} > sticky/list.txt && chmod 644 sticky/list.txt", "", "sticky/list.txt", file},
      {"a list others may write", "echo {unique} > list.txt && chmod 666 list.txt", "", "",
       "list.txt", file},
      {"root's link in a sticky directory to a safe one is a list",
       "mkdir -m 1777 sticky && mkdir elsewhere && echo {unique} > elsewhere/list.txt && "
       "ln -s ../elsewhere sticky/victim",
       "", "", "sticky/victim/list.txt", ""},
      {"the caller's own directory in a sticky one is a list",
       "mkdir -m 1777 sticky && mkdir sticky/mine && echo {unique} > sticky/mine/list.txt", "", "",
       "sticky/mine/list.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    chmod(tmp.path().c_str(), 0755);  // the other user may pass through
    const std::string unique = tmp / "data/unique.txt";
    WriteFile(unique, "the only copy");
    WriteFile(tmp / "data/keep.txt", "a copy");
    const auto expand = [&](std::string text) {
      return Replace(Replace(text, "{unique}", unique), "{keep}", tmp / "data/keep.txt");
    };
    ASSERT_EQ(system(("cd " + tmp.path() + " && " + expand(c.setUp)).c_str()), 0);
    if (!c.attack.empty() && attacker.Shell("cd " + tmp.path() + " && " + expand(c.attack)) != 0)
      GTEST_SKIP() << "the other user could not run: " << expand(c.attack);
    const RunResult run = RunPurgon({c.list}, c.cwd.empty() ? tmp.path() : tmp / c.cwd);
    if (c.why.empty()) {
      ExpectOutput(run, "2 lines -- 1 files removed.\n", 0);
      EXPECT_FALSE(FileExists(unique));
    } else {
      ExpectOutput(run, "Unsafe list: " + c.list + "\n" + c.why + "Nothing was deleted.\n", 3);
      ASSERT_TRUE(FileExists(unique));
      EXPECT_EQ(ReadFile(unique), "the only copy");
    }
    EXPECT_EQ(ReadFile(tmp / "data/keep.txt"), "a copy");
  }
}

// Another user changes the directories of a listed name between the list
// and the run: every step from a directory that a non-root user other than
// the caller can change into a directory or link that user could have put
// there is refused for that line; the run goes on and ends with code 6.
// Steps within what is that user's own, or out of directories only the
// caller and root can change, are taken as ever.
TEST(PurgonPosixTest, StepsOutOfDirectoriesOthersControlAreRefusedPerLine) {
  const OtherUser attacker = OtherUser::Nobody();
  if (!attacker.ready()) GTEST_SKIP() << attacker.why();
  const std::string share =
      "mkdir share && chown nobody share && mkdir share/originals share/dups share/unique && "
      "echo copy > share/originals/x.jpg && echo copy > share/dups/x.jpg && "
      "echo only > share/unique/x.jpg";
  const std::string rootsDir =
      "\"dups\" is a directory of root (uid 0) in a directory of nobody (uid 65534), who could "
      "have put it there: not entered";
  struct Case {
    const char* what;
    std::string setUp;   // as root, in the temporary directory
    std::string attack;  // as nobody, in the temporary directory
    std::string cwd;     // below the temporary directory
    std::string line;    // "{tmp}" stands for the temporary directory
    std::string reason;  // empty: the file is deleted
    // What must be left, with its bytes, and what must be gone.
    std::vector<std::pair<std::string, std::string>> left;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"he swaps the listed directory for another directory in his",
       share,
       "cd share && mv dups d.old && mv unique dups",
       "",
       "{tmp}/share/dups/x.jpg",
       rootsDir,
       {{"share/dups/x.jpg", "only"}, {"share/d.old/x.jpg", "copy"}},
       {}},
      {"he swaps it for root's link to a directory outside every tree",
       share + " && mkdir photos && echo only > photos/x.jpg && ln -s {tmp}/photos share/pics",
       "cd share && mv dups d.old && mv pics dups",
       "",
       "{tmp}/share/dups/x.jpg",
       "\"dups\" is a symbolic link of root (uid 0) in a directory of nobody (uid 65534), who "
       "could have put it there: not followed",
       {{"photos/x.jpg", "only"}, {"share/d.old/x.jpg", "copy"}},
       {}},
      {"root's directory in his, swapped or not",
       share,
       "",
       "",
       "{tmp}/share/dups/x.jpg",
       rootsDir,
       {{"share/dups/x.jpg", "copy"}},
       {}},
      {"a relative line from his directory",
       share,
       "mv share/dups share/d.old && mv share/unique share/dups",
       "share",
       "dups/x.jpg",
       rootsDir,
       {{"share/dups/x.jpg", "only"}},
       {}},
      {"a directory anyone can write, without the sticky bit",
       "mkdir -m 777 pub && mkdir pub/dups pub/unique && echo copy > pub/dups/x.jpg && "
       "echo only > pub/unique/x.jpg",
       "cd pub && mv dups d.old && mv unique dups",
       "",
       "{tmp}/pub/dups/x.jpg",
       "\"dups\" is a directory in a directory that others can write (no sticky bit): anyone "
       "could have put it there; not entered",
       {{"pub/dups/x.jpg", "only"}, {"pub/d.old/x.jpg", "copy"}},
       {}},
      {"his own directory in his: its files were his to delete",
       "mkdir share && mkdir share/dups && echo copy > share/dups/x.jpg && "
       "chown nobody share share/dups",
       "",
       "",
       "{tmp}/share/dups/x.jpg",
       "",
       {},
       {"share/dups/x.jpg"}},
      {"root's directory in a sticky directory: nobody else renames it",
       "mkdir -m 1777 sticky && mkdir sticky/dups && echo copy > sticky/dups/x.jpg",
       "",
       "",
       "{tmp}/sticky/dups/x.jpg",
       "",
       {},
       {"sticky/dups/x.jpg"}},
      {"root's link in root's directory to his: followed, then his own entries",
       "mkdir -p his/dups && echo copy > his/dups/x.jpg && chown -R nobody his && "
       "ln -s his/dups via",
       "",
       "",
       "{tmp}/via/x.jpg",
       "",
       {},
       {"his/dups/x.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    chmod(tmp.path().c_str(), 0755);  // the other user may pass through
    const auto expand = [&](const std::string& text) { return Replace(text, "{tmp}", tmp.path()); };
    ASSERT_EQ(system(("cd " + tmp.path() + " && " + expand(c.setUp)).c_str()), 0);
    if (!c.attack.empty() && attacker.Shell("cd " + tmp.path() + " && " + c.attack) != 0)
      GTEST_SKIP() << "the other user could not run: " << c.attack;
    WriteFile(tmp / "list.txt", expand(c.line) + "\n");
    const RunResult run = RunPurgon({tmp / "list.txt"}, c.cwd.empty() ? tmp.path() : tmp / c.cwd);
    if (c.reason.empty()) {
      ExpectOutput(run, "2 lines -- 1 files removed.\n", 0);
    } else {
      ExpectOutput(run,
                   "Unable to delete: " + expand(c.line) + "\n  Reason: " + c.reason +
                       "\n2 lines -- 0 files removed.\n",
                   6);
    }
    for (const auto& file : c.left) {
      ASSERT_TRUE(FileExists(tmp / file.first)) << file.first;
      EXPECT_EQ(ReadFile(tmp / file.first), file.second + "\n") << file.first;
    }
    for (const std::string& name : c.gone) EXPECT_FALSE(FileExists(tmp / name)) << name;
  }
}

// A list reached through a descriptor (/dev/fd/N, /dev/stdin) that is a
// regular file is taken only when the path it was opened by still leads to
// it through directories only the caller and root can change, as a list
// named by that path would be.
TEST(PurgonPosixTest, AListBehindADescriptorIsTakenOnlyWhereItsWayIsSafe) {
  const OtherUser attacker = OtherUser::Nobody();
  if (!attacker.ready()) GTEST_SKIP() << attacker.why();
  if (!FileExists("/bin/bash")) GTEST_SKIP() << "no bash here";
  const std::string refused =
      "Unsafe list: /dev/fd/5\n"
      "A directory on its way, or a symbolic link, is another user's or can be written by others: "
      "someone else could have put this list there.\nNothing was deleted.\n";
  struct Case {
    const char* what;
    std::string setUp;  // as root, in the temporary directory: makes the list
    std::string shell;  // runs "$0", the program
    std::string expected;
    int code;
  };
  const Case cases[] = {
      {"a list in a safe directory", "mkdir safe && cp list.txt safe/",
       "exec \"$0\" /dev/fd/5 5<safe/list.txt", "2 lines -- 1 files removed.\n", 0},
      {"a list in another user's directory",
       "mkdir share && chown nobody share && cp list.txt share/",
       "exec \"$0\" /dev/fd/5 5<share/list.txt", refused, 3},
      {"a list deleted after it was opened: its way cannot be checked",
       "mkdir safe && cp list.txt safe/",
       "exec 5<safe/list.txt; rm safe/list.txt; exec \"$0\" /dev/fd/5", refused, 3},
      {"standard input from a list in another user's directory",
       "mkdir share && chown nobody share && cp list.txt share/",
       "exec \"$0\" /dev/stdin <share/list.txt", Replace(refused, "/dev/fd/5", "/dev/stdin"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    chmod(tmp.path().c_str(), 0755);
    WriteFile(tmp / "victim", "the only copy");
    WriteFile(tmp / "list.txt", tmp / "victim\n");
    ASSERT_EQ(system(("cd " + tmp.path() + " && " + c.setUp).c_str()), 0);
    RunOptions options;
    options.args = {"/bin/bash", "-c", c.shell, PURGON_PATH};
    options.cwd = tmp.path();
    ExpectOutput(RunProgram(options), c.expected, c.code);
    EXPECT_EQ(FileExists(tmp / "victim"), c.code != 0);
  }
}

// A list handed over on standard input ("-" or /dev/stdin) or through a
// pipe of the shell is the caller's own: taken as it is.
TEST(PurgonPosixTest, StandardInputAndPipesStayLists) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool input;  // the list on standard input (a pipe)
    bool shell;
  };
  const Case cases[] = {
      {"/dev/stdin, a pipe", {PURGON_PATH, "/dev/stdin"}, true, false},
      {"-, a pipe", {PURGON_PATH, "-"}, true, false},
      {"-, a file", {"/bin/bash", "-c", "exec \"$0\" - < list.txt", PURGON_PATH}, false, true},
      {"/dev/stdin, a file",
       {"/bin/bash", "-c", "exec \"$0\" /dev/stdin < list.txt", PURGON_PATH},
       false,
       true},
      {"a process substitution",
       {"/bin/bash", "-c", "exec \"$0\" <(cat list.txt)", PURGON_PATH},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.shell && !FileExists("/bin/bash")) {
      std::printf("skipped %s: no bash here\n", c.what);
      continue;
    }
    WriteFile(tmp / "victim", "listed");
    WriteFile(tmp / "list.txt", tmp / "victim\n");
    RunOptions options;
    options.args = c.args;
    options.cwd = tmp.path();
    if (c.input) options.input = tmp / "victim\n";
    ExpectOutput(RunProgram(options), "2 lines -- 1 files removed.\n", 0);
    EXPECT_FALSE(FileExists(tmp / "victim"));
  }
}

// A dry run (/N, --dry-run or -n, before or after the list's name, the list
// "-" too) names each file the run would delete and each line it could not,
// with the reason the run would give, deletes nothing, and ends with the
// exit code the run would have had.
TEST(PurgonPosixTest, ADryRunShowsWhatWouldBeDeletedAndDeletesNothing) {
  const std::string refused =
      "Would delete: a\n"
      "Unable to delete: ro\n  Reason: it is read-only\n"
      "Unable to delete: dir\n  Reason: Is a directory\n"
      "Unable to delete: missing\n  Reason: No such file or directory\n"
      "5 lines -- 1 files would be removed. Nothing was deleted (/N).\n";
  const struct {
    std::vector<std::string> args;
    std::string list;
    std::string expected;
    int code;
  } cases[] = {
      {{"/N", "list.txt"}, "a\nro\ndir\nmissing\n", refused, 6},
      {{"list.txt", "--dry-run"}, "a\nro\ndir\nmissing\n", refused, 6},
      {{"-n", "-"}, "a\nro\ndir\nmissing\n", refused, 6},
      {{"/n", "list.txt"},
       "a\nmissing\n",
       "Would delete: a\nUnable to delete: missing\n  Reason: No such file or directory\n"
       "3 lines -- 1 files would be removed. Nothing was deleted (/N).\n",
       0},
      {{"/N", "/N", "list.txt"}, "a\n", "USAGE: Purgon32.exe <delete-list-file-name>\n", 1},
      {{"/N"}, "a\n", "USAGE: Purgon32.exe <delete-list-file-name>\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    TempDir tmp;
    WriteFile(tmp / "a", "a");
    WriteFile(tmp / "ro", "ro");
    ASSERT_EQ(chmod((tmp / "ro").c_str(), 0444), 0);
    MakeDirs(tmp / "dir");
    WriteFile(tmp / "list.txt", c.list);
    RunOptions options;
    options.args = {PURGON_PATH};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    options.cwd = tmp.path();
    if (c.args.back() == "-") options.input = c.list;
    ExpectOutput(RunProgram(options), c.expected, c.code);
    for (const char* name : {"a", "ro", "dir", "list.txt"}) EXPECT_TRUE(FileExists(tmp / name));
    // The run itself ends as the dry run said.
    if (c.code == 1) continue;
    const RunResult run = RunProgram(OptionsIn(tmp.path(), "", {PURGON_PATH, "list.txt"}));
    EXPECT_EQ(run.exitCode, c.code);
    EXPECT_FALSE(FileExists(tmp / "a"));
  }
}

// A read of the list that fails, injected by the test-only build at a
// chosen offset: the list is read whole before anything is deleted, so a
// failure anywhere before its end deletes nothing, not even what the lines
// before it name, and never a name cut short by the failure.
TEST(PurgonPosixTest, AListThatCannotBeReadWholeDeletesNothing) {
  // The bytes before offset 65,536 end just after "report.txt" in
  // "report.txt.bak": the first read of the list stops there.
  const std::string head = "first\n";
  const std::string cut = "report.txt";
  std::string list = head;
  while (list.size() + 100 + cut.size() <= 65536) list += std::string(99, 'm') + "\n";
  list += std::string(65536 - cut.size() - list.size() - 1, 'p') + "\n";
  list += cut + ".bak\nlast\n";
  ASSERT_EQ(list.compare(65536 - cut.size(), cut.size() + 4, cut + ".bak"), 0);
  const std::string failed = "Error reading file: list.txt: Input/output error\nNothing deleted.\n";
  struct Case {
    const char* what;
    std::string list;
    std::string faults;
    std::string expected;
    int code;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"a read fails just after report.txt of report.txt.bak",
       list,
       "list-read:match=list.txt:at=65536",
       failed,
       4,
       {}},
      {"the first read fails", "first\nlast\n", "list-read:match=list.txt:at=0", failed, 4, {}},
      {"the read that would find the end fails",
       "first\nlast",
       "list-read:match=list.txt:at=10",
       failed,
       4,
       {}},
      {"a list that ends without a line end is whole",
       "first\nlast",
       "",
       "2 lines -- 2 files removed.\n",
       0,
       {"first", "last"}},
      {"nothing past the Ctrl-Z that ends the list is read",
       std::string("first\n\032last\n"),
       "list-read:match=list.txt:at=7",
       "2 lines -- 1 files removed.\n",
       0,
       {"first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    for (const auto& file : kReportFiles) WriteFile(tmp / file.first, file.second);
    WriteFile(tmp / "list.txt", c.list);
    RunOptions options = ProgramIn(tmp.path(), "", PURGON_FAULTY_PATH, {"list.txt"});
    AddFaults(&options, c.faults);
    ExpectOutput(RunProgram(options), c.expected, c.code);
    ExpectLeftWithTheirBytes(tmp.path(), kReportFiles, c.gone);
  }
}

TEST(PurgonPosixTest, AListThatFailsOnItsFirstReadIsAnError) {
  // A process's memory is a file whose read at offset 0 fails.
  TempDir tmp;
  const RunResult run = ProgramUnderTest::Native().Run(
      Program::kPurgon, OptionsIn(tmp.path(), "", {"/proc/self/mem"}));
  if (run.exitCode == 2) GTEST_SKIP() << "/proc/self/mem cannot be opened here";
  ExpectOutput(run, "Error reading file: /proc/self/mem: Input/output error\nNothing deleted.\n",
               4);
}

}  // namespace
