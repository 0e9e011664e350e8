// The JSON report (/J=), seen from outside: the report validated against
// the schema of the tree, every path's bytes compared with the log's, the
// log the same with or without it, and no report but a whole one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/json_report_reader.h"
#include "testing/loop_file_system.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

// The groups of a log, each its paths in the log's order.
std::vector<std::vector<std::string>> Groups(const std::string& log) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find("\r\n", at);
    lines.push_back(log.substr(at, end - at));
    at = end + 2;
  }
  std::vector<std::vector<std::string>> groups;
  size_t k = 0;
  while (k < lines.size() && lines[k] != "DUPEHUNT comparing log:") ++k;
  for (++k; k < lines.size() && lines[k] == " ";) {
    if (k + 1 < lines.size() && lines[k + 1] == "Summary:") break;
    groups.emplace_back();
    for (++k; k < lines.size() && lines[k] != " "; ++k) groups.back().push_back(lines[k]);
  }
  return groups;
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A figure of the log's summary ("Waste bytes" gives the waste bytes).
long long Summary(const std::string& log, const std::string& label) {
  const size_t at = log.rfind(label);
  return std::stoll(log.substr(log.find_first_not_of('.', at + label.size())));
}

// The bytes of the copies a delete list names (each path with its size),
// added up by key(path).
std::map<std::string, long long> ListedBy(
    const std::map<std::string, long long>& listed,
    const std::function<std::string(const std::string&)>& key) {
  std::map<std::string, long long> bytes;
  for (const auto& copy : listed) bytes[key(copy.first)] += copy.second;
  return bytes;
}

// The paths a delete list (CR LF lines) names, each with its file's size now.
std::map<std::string, long long> ListedNow(const std::string& list) {
  std::map<std::string, long long> listed;
  for (const std::string& line : Lines(list)) listed[line] = SizeOf(line);
  return listed;
}

// The text of the first code block of the README opened by the line fence
// after the text after; empty when there is none.
std::string ReadmeBlock(const std::string& after, const std::string& fence) {
  const std::string readme = ReadFile(README_PATH);
  const size_t at = readme.find(after);
  const size_t open = at == std::string::npos ? at : readme.find("\n" + fence + "\n", at);
  if (open == std::string::npos) return "";
  const size_t from = open + fence.size() + 2;
  return readme.substr(from, readme.find("\n```\n", from) + 1 - from);
}

// The jq one-liners of the README, each ending in the name of the report,
// report.json.
std::vector<std::string> ReadmeJqCommands() {
  std::vector<std::string> commands(1);
  for (const std::string& line : Lines(Crlf(ReadmeBlock("Three `jq` one-liners", "```")))) {
    if (line.compare(0, 1, "#") == 0) continue;
    commands.back() += line + "\n";
    if (EndsWith(line, " report.json")) commands.emplace_back();
  }
  commands.pop_back();
  return commands;
}

// command with its report.json replaced by report.
std::string OnReport(std::string command, const std::string& report) {
  return command.replace(command.rfind("report.json"), std::string("report.json").size(), report);
}

// The report's groups and figures as ReadJsonReport prints them, from the log
// (and the list's lines): what the report must say.
std::string FromLog(const std::string& log, size_t listed, const std::string& outcome) {
  std::string out;
  for (const std::vector<std::string>& files : Groups(log)) {
    out += "group " + std::to_string(SizeOf(files.front())) + "\n";
    for (const std::string& file : files) out += Hex(file) + "\n";
  }
  const auto figure = [&](const std::string& label) { return std::to_string(Summary(log, label)); };
  if (log.find("Summary:") != std::string::npos) {
    out += "summary " + figure("Total files") + " " + figure("Waste files") + " " +
           figure("Waste bytes") + "\n";
  }
  if (listed != 0) out += "listed " + std::to_string(listed) + "\n";
  return out + "outcome " + outcome + "\n";
}

class JsonReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = JsonReaderMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  RunResult Run(const std::vector<std::string>& args, std::vector<TerminalAction> actions = {},
                const std::string& faults = "") {
    return RunIn(work.path(), args, std::move(actions), faults);
  }
  // The same, started in dir.
  RunResult RunIn(const std::string& dir, const std::vector<std::string>& args,
                  std::vector<TerminalAction> actions = {}, const std::string& faults = "") {
    RunOptions options =
        ProgramIn(dir, temp.path(), faults.empty() ? DUPEHUNT_PATH : DUPEHUNT_FAULTY_PATH, args);
    AddFaults(&options, faults);
    options.actions = std::move(actions);
    options.cookedInput = true;
    return RunProgram(options);
  }
  // The report read back by ReadJsonReport; fails the test when it does not
  // validate.
  std::string Read(const std::string& report) {
    std::string out;
    EXPECT_TRUE(ReadJsonReport(DUPEHUNT_REPORT_SCHEMA, report, temp.path(), &out)) << out;
    return out;
  }

  // Three runs over photos and backup, named by absolute paths, the tree
  // changed between them, each writing reports/<n>.json and log<n>.txt in
  // work, and a delete list list<n>.txt; the third finds a group of
  // (sparse) files larger than 1 GiB. One copy's name is not UTF-8. Each
  // run's log, in logs, and what its list named, in listed.
  void ThreeRuns(std::vector<std::string>* logs,
                 std::vector<std::map<std::string, long long>>* listed) {
    const std::string photos = work / "photos", backup = work / "backup";
    for (const char* name : {"photos/a.jpg", "backup/a.jpg", "backup/old/a.jpg", "backup/\xff.jpg"})
      WriteFile(work / name, std::string(4000, 'a'));
    for (const char* name : {"photos/2024/b.jpg", "photos/b-copy.jpg", "backup/b.jpg"})
      WriteFile(work / name, std::string(600, 'b'));
    WriteFile(work / "photos/alone", "alone");
    MakeDirs(work / "reports");
    for (int n = 1; n <= 3; ++n) {
      if (n == 2) {
        ASSERT_EQ(unlink((work / "backup/b.jpg").c_str()), 0);
      }
      if (n == 3) {
        for (const std::string& big : {photos + "/big", backup + "/big"}) {
          WriteFile(big, "");
          ASSERT_EQ(truncate(big.c_str(), (1LL << 30) + 1), 0);
        }
      }
      const std::string log = "log" + std::to_string(n) + ".txt";
      const std::string list = "list" + std::to_string(n) + ".txt";
      const std::vector<std::string> args = {
          photos, backup, "/J=reports/" + std::to_string(n) + ".json", "/L=" + log, "/D=" + list};
      const RunResult r = Run(args);
      ASSERT_EQ(r.exitCode, 0) << r.console;
      logs->push_back(ReadFile(work / log));
      listed->push_back(ListedNow(ReadFile(work / list)));
    }
  }

  TempDir work;
  TempDir temp;
};

TEST_F(JsonReportTest, TheReportValidatesAndGivesBackTheExactBytesOfEveryPath) {
  const std::string same = "the same bytes\n";
  WriteFile(work / "t/a", same);
  WriteFile(work / "t/sub/b", same);
  ASSERT_EQ(link((work / "t/a").c_str(), (work / "t/hard").c_str()), 0);
  WriteFile(work / "t/bad\xff\xfe name", same);
  WriteFile(work / "t/caf\xc3\xa9 \"quoted\" \\ name", same);
  WriteFile(work / "t/ctl\x1b", same);
  WriteFile(work / "t/else", "other bytes\n");
  WriteFile(work / "keep/other", "other bytes\n");
  WriteFile(work / "t/empty", "");
  const RunResult r = Run({"t", "keep", "/K=keep", "/D=list.txt", "/j=report.json", "/L=log.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.console;
  // Nothing beside the outputs: the temporary name is gone.
  EXPECT_EQ(ListDir(work.path()),
            (std::vector<std::string>{"keep", "list.txt", "log.txt", "report.json", "t"}));
  EXPECT_EQ(ListDir(temp.path()), std::vector<std::string>());
  const std::string list = ReadFile(work / "list.txt");
  size_t listed = 0;
  for (const char c : list) listed += c == '\n' ? 1 : 0;
  const std::string read = Read(work / "report.json");
  const std::string expected = FromLog(ReadFile(work / "log.txt"), listed, "completed 0");
  // The groups, files and figures of the log, in its order, and then the
  // warnings, among them the name the walk passed by.
  ASSERT_EQ(read.substr(0, expected.size()), expected) << read;
  EXPECT_TRUE(Contains(read, "group 15\n")) << read;
  EXPECT_TRUE(Contains(read, Hex(work / "t/bad\xff\xfe name") + "\n")) << read;
  EXPECT_TRUE(Contains(read, Hex(work / "t/caf\xc3\xa9 \"quoted\" \\ name") + "\n")) << read;
  // Two names of one file: the one the walk met, never both.
  EXPECT_NE(Contains(read, Hex(work / "t/hard") + "\n"), Contains(read, Hex(work / "t/a") + "\n"))
      << read;
  EXPECT_TRUE(Contains(read.substr(expected.size()), "warning skipped ")) << read;
  // Names that are not UTF-8 come back as base64, the rest as strings.
  const std::string json = ReadFile(work / "report.json");
  EXPECT_TRUE(Contains(json, "/t/caf\xc3\xa9 \\\"quoted\\\" \\\\ name\"")) << json;
  EXPECT_TRUE(Contains(json, "{\"base64\": \"")) << json;
  EXPECT_TRUE(Contains(json, "\"protected\": true")) << json;
  // Times in seconds since 1970 and nanoseconds, as the file system keeps them.
  struct stat st;
  ASSERT_EQ(lstat((work / "t/else").c_str(), &st), 0);
  EXPECT_TRUE(Contains(json, "\"modified\": " + std::to_string(st.st_mtim.tv_sec) +
                                 ", \"modified_ns\": " + std::to_string(st.st_mtim.tv_nsec)))
      << json;
  // Every file listed is in the list, byte for byte and in its order; the
  // copy below /K= and one copy of the other group are kept.
  std::string listedHex;
  for (const std::string& line : Lines(list)) listedHex += "fate listed " + Hex(line) + " \n";
  std::string fates;
  for (size_t at = read.find("fate listed "); at != std::string::npos;
       at = read.find("fate listed ", at + 1))
    fates += read.substr(at, read.find('\n', at) + 1 - at);
  EXPECT_EQ(fates, listedHex) << read;
  EXPECT_TRUE(Contains(read, "fate kept " + Hex(work / "keep/other") + " below /K=\n")) << read;
  EXPECT_EQ(Count(read, "fate kept "), 2) << read;
  EXPECT_FALSE(Contains(read, "differs ")) << read;
}

TEST_F(JsonReportTest, TheLogAndTheConsoleAreTheSameWithOrWithoutTheReport) {
  WriteFile(work / "t/a", "same");
  WriteFile(work / "t/sub/b", "same");
  WriteFile(work / "t/bad\xff", "same");
  WriteFile(work / "t/ctl\x1b", "same");
  WriteFile(work / "t/c", "else");
  const RunResult plain = Run({"t", "/L=plain.txt"});
  const RunResult reported = Run({"t", "/L=reported.txt", "/J=report.json"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(reported.exitCode, 0);
  EXPECT_EQ(ReadFile(work / "reported.txt"), ReadFile(work / "plain.txt"));
  EXPECT_EQ(StripSpinner(reported.console), StripSpinner(plain.console));
  EXPECT_EQ(reported.out, plain.out);
  EXPECT_TRUE(FileExists(work / "report.json"));
}

TEST_F(JsonReportTest, ARunThatDoesNotCompleteSaysHowItEnded) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool escape;
    std::string faults;
    int exitCode;
    std::string outcome;
  } cases[] = {
      {"ESC during the comparison", {"small", "big"}, true, "", 0, "aborted 0"},
      {"a start path not found", {"small", "nowhere"}, false, "", 5, "stopped 5"},
      {"no memory for the comparison's buffers",
       {"small", "big"},
       false,
       "alloc:min=14360576",
       110,
       "fatal 110"},
  };
  // Two equal sparse files take long enough to compare for ESC to land.
  for (const char* name : {"big/a", "big/b"}) {
    WriteFile(work / name, "");
    ASSERT_EQ(truncate((work / name).c_str(), 3LL << 30), 0);
  }
  WriteFile(work / "small/a", "same");
  WriteFile(work / "small/b", "same");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.push_back("/J=report.json");
    args.push_back("/D=list.txt");
    std::vector<TerminalAction> actions;
    if (c.escape) actions = {{"Total: 4 file(s)", "\x1b", 0, 0}};
    const RunResult r = Run(args, actions, c.faults);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // The report, and no list: only a complete run has one.
    EXPECT_EQ(ListDir(work.path()), (std::vector<std::string>{"big", "report.json", "small"}));
    const std::string read = Read(work / "report.json");
    EXPECT_TRUE(Contains(read, "outcome " + c.outcome + "\n")) << read;
    EXPECT_FALSE(Contains(read, "summary ")) << read;
    unlink((work / "report.json").c_str());
  }
}

TEST_F(JsonReportTest, AReportThatCannotBeWrittenWholeLeavesNothingAndSaysSo) {
  WriteFile(work / "t/a", "same");
  WriteFile(work / "t/b", "same");
  const struct {
    const char* what;
    std::string faults;
  } cases[] = {
      {"the disk fills up while it is written", "write:match=report.json:short"},
      {"its close fails", "close:match=report.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = Run({"t", "/J=report.json", "/D=list.txt", "/L=log.txt"}, {}, c.faults);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(EndsWith(StripSpinner(r.console),
                         "Warning: the JSON report report.json was not written: writing to it "
                         "failed.\r\n"))
        << r.console;
    // The list and the log are whole; no report and no temporary name.
    EXPECT_EQ(ListDir(work.path()), (std::vector<std::string>{"list.txt", "log.txt", "t"}));
    EXPECT_EQ(ListDir(temp.path()), std::vector<std::string>());
    unlink((work / "list.txt").c_str());
  }
}

TEST_F(JsonReportTest, TheReportTellsWhichCopiesWereReplacedByLinks) {
  WriteFile(work / "t/a", "same");
  WriteFile(work / "t/sub/b", "same");
  WriteFile(work / "t/c", "same");
  const RunResult r = Run({"t", "/R=link", "/J=report.json", "/O=shortest"});
  ASSERT_EQ(r.exitCode, 0) << r.console;
  const std::string read = Read(work / "report.json");
  // The kept copy and two copies replaced, each now a name of the kept one.
  EXPECT_EQ(Count(read, "fate kept "), 1) << read;
  EXPECT_EQ(Count(read, "fate replaced "), 2) << read;
  EXPECT_TRUE(Contains(read, "reclaim link 2 0 0\n")) << read;
  // The two replaced names now lead to the kept copy's inode.
  EXPECT_EQ(Count(read, "differs "), 2) << read;
  struct stat a, b, c;
  ASSERT_EQ(lstat((work / "t/a").c_str(), &a), 0);
  ASSERT_EQ(lstat((work / "t/sub/b").c_str(), &b), 0);
  ASSERT_EQ(lstat((work / "t/c").c_str(), &c), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
}

// A reclaim tells the fate of every file of its groups: the copies kept
// beside the one the others now lead to, and a group where every copy is
// kept.
TEST_F(JsonReportTest, EveryFileOfAReclaimedGroupHasItsFate) {
  for (const char* name : {"k/1", "k/2", "x/1"}) WriteFile(work / name, "one");
  for (const char* name : {"k/3", "k/4"}) WriteFile(work / name, "two");
  const RunResult r = Run({"k", "x", "/K=k", "/R=link", "/J=report.json"});
  ASSERT_EQ(r.exitCode, 0) << r.console;
  const std::string read = Read(work / "report.json");
  EXPECT_TRUE(Contains(read, "reclaim link 1 0 0\n")) << read;
  EXPECT_EQ(Count(read, "fate replaced " + Hex(work / "x/1") + " \n"), 1) << read;
  for (const char* name : {"k/1", "k/2", "k/3", "k/4"})
    EXPECT_EQ(Count(read, "fate kept " + Hex(work / name) + " "), 1) << name << "\n" << read;
  EXPECT_EQ(Count(read, "fate "), 5) << read;
}

TEST_F(JsonReportTest, ESCDuringTheReclaimLeavesTheCopiesNotTriedAndSaysSo) {
  for (const char* name : {"a/1", "b/1", "a/2", "b/2"}) WriteFile(work / name, name + 2);
  // Held before the first copy is linked: ESC is typed meanwhile, and the
  // reclaim stops before the second.
  const std::string held = temp.path() + "-held", go = temp.path() + "-go";
  std::thread typist([&] {
    for (int i = 0; i < 6000 && access(held.c_str(), F_OK) != 0; ++i) usleep(10000);
    WriteFile(go, "");
  });
  const RunResult r =
      Run({"a", "b", "/R=link", "/J=report.json"}, {{"[fault: waiting]", "\x1b", 0, 0}},
          "replace:times=1:await=" + go + ":ready=" + held);
  typist.join();
  unlink(held.c_str());
  unlink(go.c_str());
  const std::string console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, 6) << console;
  ASSERT_TRUE(Contains(console, "Reclaim stopped by user: 1 file(s) left as they were.\r\n"))
      << console;
  // The run completed; the copy not tried is left, and counted so.
  const std::string read = Read(work / "report.json");
  EXPECT_TRUE(Contains(read, "outcome completed 6\nreclaim link 1 0 1\n")) << read;
  EXPECT_EQ(Count(read, "fate replaced "), 1) << read;
  EXPECT_EQ(Count(read, "fate left "), 1) << read;
  EXPECT_EQ(Count(read, " the reclaim was stopped by the user\n"), 1) << read;
  // Every file has its fate: the group not reached keeps its copy too.
  EXPECT_EQ(Count(read, "fate kept "), 2) << read;
  EXPECT_EQ(Count(read, "fate "), 4) << read;
  // The copy replaced is the one name that now leads to another inode.
  const auto word = [&](const std::string& label) {
    const size_t from = read.find(label) + label.size();
    return read.substr(from, read.find_first_of(" \n", from) - from);
  };
  ASSERT_EQ(Count(read, "differs "), 1) << read;
  EXPECT_EQ(word("differs "), word("fate replaced ")) << read;
}

// Each group says which copy the keep rule keeps and what told it apart,
// for every order of /O= and for /K=: the copy the delete list leaves out,
// and no other.
TEST_F(JsonReportTest, EveryGroupNamesTheCopyKeptAndTheTieThatDecided) {
  struct Copy {
    const char* name;
    long modified;
  };
  const struct {
    const char* option;
    std::vector<Copy> copies;
    const char* kept;  // "": the first in the log
    const char* tie;
  } cases[] = {
      {"/O=start", {{"s1/x", 2000}, {"s1/y", 2100}, {"s2/z", 1900}}, "s1/x", "the oldest"},
      {"/O=start", {{"s1/x", 2000}, {"s2/y", 1900}}, "s1/x", "the earliest start path"},
      {"/O=start", {{"s1/b", 2000}, {"s1/a", 2000}}, "s1/a", "byte order"},
      {"/O=oldest", {{"s1/x", 2000}, {"s2/y", 1900}}, "s2/y", "the oldest"},
      {"/O=newest", {{"s1/x", 2000}, {"s2/y", 1900}}, "s1/x", "the newest"},
      {"/O=shortest", {{"s1/xx", 1900}, {"s2/y", 2100}}, "s2/y", "the shortest path"},
      {"/O=longest", {{"s1/xx", 2100}, {"s2/y", 1900}}, "s1/xx", "the longest path"},
      {"/O=first", {{"s1/x", 2000}, {"s1/y", 1900}}, "", "the first in the log"},
      {"/K=s2", {{"s1/x", 1900}, {"s2/y", 2100}}, "s2/y", "below /K="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " keeps " + c.kept);
    TempDir dir;
    MakeDirs(dir / "s1");
    MakeDirs(dir / "s2");
    for (const Copy& copy : c.copies) {
      WriteFile(dir / copy.name, "the same bytes");
      const struct timespec times[2] = {{copy.modified * 1000000, 0}, {copy.modified * 1000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir / copy.name).c_str(), times, 0), 0);
    }
    const RunResult r = RunIn(dir.path(), {"s1", "s2", c.option, "/D=list.txt", "/J=report.json"});
    ASSERT_EQ(r.exitCode, 0) << r.console;
    const std::string read = Read(dir / "report.json");
    const std::string list = ReadFile(dir / "list.txt");
    const size_t at = read.find("\nkept 1 ");
    ASSERT_NE(at, std::string::npos) << read;
    EXPECT_EQ(Count(read, "\nkept "), 1) << read;
    const std::string keptLine = read.substr(at + 1, read.find('\n', at + 1) - at - 1);
    std::string kept = c.kept;
    // The first in the log: the group's first path.
    const size_t first = read.find("group 14\n");
    ASSERT_NE(first, std::string::npos) << read;
    const std::string firstHex = read.substr(first + 9, read.find('\n', first + 9) - first - 9);
    const std::string keptHex = kept.empty() ? firstHex : Hex(dir / kept);
    EXPECT_EQ(keptLine, "kept 1 " + keptHex + " " + c.tie) << read;
    // The list names every other copy, and never the one kept.
    for (const Copy& copy : c.copies) {
      const bool listed = Contains(list, dir / copy.name + "\r\n");
      EXPECT_NE(listed, Hex(dir / copy.name) == keptHex) << copy.name << "\n" << list;
    }
  }
}

TEST_F(JsonReportTest, ATakenNameIsRefusedAndKept) {
  WriteFile(work / "t/a", "same");
  WriteFile(work / "t/b", "same");
  WriteFile(work / "report.json", "an old report");
  const RunResult r = Run({"t", "/J=report.json"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(EndsWith(r.console, "JSON report already exists: report.json\r\n")) << r.console;
  EXPECT_EQ(ReadFile(work / "report.json"), "an old report");
  EXPECT_EQ(ListDir(work.path()), (std::vector<std::string>{"report.json", "t"}));
  const RunResult twice = Run({"t", "/J=one.json", "/J=two.json"});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_TRUE(EndsWith(twice.console, "Too many JSON reports.\r\n")) << twice.console;
  EXPECT_EQ(ListDir(work.path()), (std::vector<std::string>{"report.json", "t"}));
}

// The number that follows line at the start of a line of the console
// ("Reclaimed: 3 file(s), " gives the bytes freed); -1 when no line starts so.
long long Figure(const std::string& console, const std::string& line) {
  const size_t at = console.find("\r\n" + line);
  return at == std::string::npos ? -1 : std::stoll(console.substr(at + 2 + line.size()));
}

TEST_F(JsonReportTest, FilesPassedByWithXAreNowhereInTheReport) {
  // Copies of one another, and a group that only the files passed by make.
  const std::vector<std::string> copies = {"t/a",         "t/sub/b",       "t/c.tmp",
                                           "t/cache/d",   "t/7up",         "t/cache/sub/e",
                                           "t/sub/x.tmp", "t/sub/\xff.bin"};
  for (const std::string& name : copies) WriteFile(work / name, "the same bytes\n");
  WriteFile(work / "t/only.tmp", "other bytes\n");
  WriteFile(work / "t/cache/only", "other bytes\n");
  const size_t total = copies.size() + 2;
  const struct {
    const char* what;
    std::vector<std::string> patterns;
    std::vector<std::string> passedBy;
  } cases[] = {
      {"a file's name", {"/X=*.tmp"}, {"t/c.tmp", "t/sub/x.tmp", "t/only.tmp"}},
      {"a directory's name, and all below it",
       {"/x=cache"},
       {"t/cache/d", "t/cache/sub/e", "t/cache/only"}},
      {"a set, and two patterns",
       {"/X=[0-9]*", "/X=*.tmp"},
       {"t/7up", "t/c.tmp", "t/sub/x.tmp", "t/only.tmp"}},
      {"a pattern that is not UTF-8, given back byte for byte",
       {"/X=*\xff*", "/X=only*"},
       {"t/sub/\xff.bin", "t/only.tmp", "t/cache/only"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"t"};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    for (const char* output : {"/D=list.txt", "/J=report.json", "/L=log.txt"})
      args.push_back(output);
    const RunResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.console;
    const std::string list = ReadFile(work / "list.txt");
    const std::string read = Read(work / "report.json");
    const std::string expected =
        FromLog(ReadFile(work / "log.txt"), static_cast<size_t>(Count(list, "\n")), "completed 0");
    EXPECT_EQ(read.substr(0, expected.size()), expected) << read;
    // Only what was walked is counted: one group, no file passed by.
    EXPECT_TRUE(Contains(read, "summary " + std::to_string(total - c.passedBy.size()) + " "))
        << read;
    EXPECT_EQ(Count(read, "group "), 1) << read;
    const std::string json = ReadFile(work / "report.json");
    for (const std::string& name : c.passedBy) {
      EXPECT_FALSE(Contains(read, Hex(work / name))) << name << "\n" << read;
      EXPECT_FALSE(Contains(json, work / name)) << name << "\n" << json;
      EXPECT_FALSE(Contains(list, work / name)) << name << "\n" << list;
    }
    // Every option as given, in its order.
    std::string options;
    for (size_t k = 1; k < args.size(); ++k) options += "option " + Hex(args[k]) + "\n";
    EXPECT_TRUE(Contains(read, options)) << read;
    EXPECT_EQ(Count(read, "option "), static_cast<int>(args.size() - 1)) << read;
    EXPECT_FALSE(Contains(read, "differs ")) << read;
    for (const char* output : {"list.txt", "report.json", "log.txt"})
      unlink((work / output).c_str());
  }
}

TEST_F(JsonReportTest, TheReportOfAReclaimBySharedExtentsAgreesWithTheConsoleAndTheDisk) {
  LoopFileSystem xfs("xfs", 320, "-m reflink=1");
  if (!xfs.ready()) GTEST_SKIP() << xfs.why();
  // Groups of 3 and of 2, and a file alone.
  const std::string small = RandomBytes(300000, 1), large = RandomBytes(4 << 20, 2);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a/one", small}, {"b/one", small}, {"b/sub/one", small},
      {"a/two", large}, {"b/two", large}, {"a/alone", RandomBytes(300000, 3)}};
  for (const auto& f : files) WriteFile(xfs / f.first, f.second);
  const long long waste = 2 * static_cast<long long>(small.size()) + large.size();
  // The second run finds the copies sharing their extents already.
  const struct {
    const char* what;
    long long replaced;
    long long shared;
  } runs[] = {{"the copies replaced", 3, 0}, {"run again: the copies share already", 0, 3}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    const long long freeBefore = FreeBytes(xfs.path());
    const RunResult r = RunIn(
        xfs.path(), {"a", "b", "/R=clone", "/L=" + (work / "log.txt"), "/J=" + (work / "r.json")});
    const std::string console = StripSpinner(r.console);
    ASSERT_EQ(r.exitCode, 0) << console;
    const long long freed = FreeBytes(xfs.path()) - freeBefore;
    const std::string read = Read(work / "r.json");
    const std::string expected = FromLog(ReadFile(work / "log.txt"), 0, "completed 0");
    EXPECT_EQ(read.substr(0, expected.size()), expected) << read;
    // The figures of the console's lines after "Done.".
    const long long told =
        Figure(console, "Reclaimed: " + std::to_string(run.replaced) + " file(s), ");
    ASSERT_GE(told, 0) << console;
    EXPECT_EQ(Figure(console, "Already shared: "), run.shared == 0 ? -1 : run.shared) << console;
    EXPECT_TRUE(Contains(read, "reclaim clone " + std::to_string(run.replaced) + " 0 0\n")) << read;
    EXPECT_TRUE(
        Contains(read, "freed " + std::to_string(told) + " " + std::to_string(run.shared) + "\n"))
        << read;
    // What the file system got back: the waste, in whole blocks, the first
    // time; nothing the second.
    if (run.replaced != 0) {
      EXPECT_GE(told, waste);
      EXPECT_LE(told, freed);
    } else {
      EXPECT_EQ(told, 0);
    }
    // A fate for each file of a group: one kept in each, the others replaced
    // (or left, sharing already), and every copy now shares its extents.
    EXPECT_EQ(Count(read, "fate kept "), 2) << read;
    EXPECT_EQ(Count(read, "fate replaced "), run.replaced) << read;
    EXPECT_EQ(Count(read, "fate left "), run.shared) << read;
    EXPECT_EQ(Count(read, " already shares its extents\n"), run.shared) << read;
    for (const auto& f : files) {
      const std::string hex = Hex(xfs / f.first);
      const bool kept = Contains(read, "fate kept " + hex + " ");
      const bool copy = Contains(read, "fate replaced " + hex + " \n") ||
                        Contains(read, "fate left " + hex + " already shares its extents\n");
      EXPECT_EQ(kept + copy, f.first == "a/alone" ? 0 : 1) << f.first << "\n" << read;
      std::string map;
      if (copy) {
        EXPECT_TRUE(ExtentsShared(xfs / f.first, &map)) << f.first << "\n" << map;
      }
      // Every path keeps its bytes, inode, size and modification time.
      EXPECT_TRUE(ReadFile(xfs / f.first) == f.second) << f.first;
    }
    EXPECT_FALSE(Contains(read, "differs ")) << read;
    EXPECT_FALSE(Contains(read, "warning ")) << read;
    unlink((work / "log.txt").c_str());
    unlink((work / "r.json").c_str());
  }
}

TEST_F(JsonReportTest, TheReadmesJqOneLinersGiveWhatTheListAndTheLogSay) {
  if (!Shell("jq --version")) GTEST_SKIP() << "jq is missing (Debian package jq)";
  const std::vector<std::string> commands = ReadmeJqCommands();
  ASSERT_EQ(commands.size(), 3u) << ReadmeBlock("Three `jq` one-liners", "```");
  std::vector<std::string> logs;
  std::vector<std::map<std::string, long long>> listed;
  ThreeRuns(&logs, &listed);
  if (HasFatalFailure()) return;
  // The one-liners pass by the name that is not UTF-8.
  std::string list;
  for (const std::string& line : Lines(ReadFile(work / "list1.txt"))) {
    if (!Contains(line, "\xff")) list += line + "\n";
  }
  std::string perDirectory;
  for (const auto& waste : ListedBy(listed[0], [](const std::string& path) {
         return Contains(path, "\xff") ? "" : path.substr(0, path.rfind('/'));
       })) {
    if (!waste.first.empty())
      perDirectory += std::to_string(waste.second) + "\t" + waste.first + "\n";
  }
  const struct {
    const char* what;
    size_t command;
    const char* report;
    std::string output;
  } cases[] = {
      {"the copies to delete: the list's lines", 0, "reports/1.json", list},
      {"the wasted bytes per directory", 1, "reports/1.json", perDirectory},
      {"no group larger than 1 GiB", 2, "reports/1.json", ""},
      {"the group larger than 1 GiB", 2, "reports/3.json",
       "\"size\":1073741825,\"files\":[{\"path\":\"" + work / "photos/big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string command = OnReport(commands[c.command], c.report);
    std::string out;
    ASSERT_TRUE(Shell("cd " + work.path() + " && " + command, &out)) << command << out;
    if (c.command == 2 && !c.output.empty()) {
      EXPECT_TRUE(Contains(out, c.output)) << out;
      EXPECT_EQ(Count(out, "\n"), 1) << out;
    } else {
      EXPECT_EQ(out, c.output) << command;
    }
  }
}

TEST_F(JsonReportTest, TheReadmesSqliteSessionAddsUpTheWasteOfEachRunPerStartPath) {
  if (!Shell("sqlite3 -version")) GTEST_SKIP() << "sqlite3 is missing (Debian package sqlite3)";
  const std::string session = ReadmeBlock("### The JSON report", "```sql");
  ASSERT_FALSE(session.empty());
  std::vector<std::string> logs;
  std::vector<std::map<std::string, long long>> listed;
  ThreeRuns(&logs, &listed);
  if (HasFatalFailure()) return;
  // What the lists name, run by run and start path by start path.
  std::map<std::string, long long> expected;
  for (size_t n = 0; n < logs.size(); ++n) {
    const std::string run = "reports/" + std::to_string(n + 1) + ".json";
    long long total = 0;
    for (const auto& waste : ListedBy(listed[n], [&](const std::string& path) {
           if (Contains(path, "\xff")) return std::string("(other)");
           for (const char* start : {"photos", "backup"}) {
             if (path.compare(0, (work / start).size() + 1, work / start + "/") == 0)
               return work / start;
           }
           return std::string("(other)");
         })) {
      expected[run + " " + waste.first] = waste.second;
      total += waste.second;
    }
    EXPECT_EQ(total, Summary(logs[n], "Waste bytes")) << logs[n];
  }
  ASSERT_EQ(expected.size(), 9u);
  // The session as the README gives it, twice: the second time it replaces
  // the reports it has and shows the same.
  WriteFile(work / "runs.sql", session);
  std::string first, again;
  ASSERT_TRUE(Shell("cd " + work.path() + " && sqlite3 runs.db < runs.sql", &first)) << first;
  ASSERT_TRUE(Shell("cd " + work.path() + " && sqlite3 runs.db < runs.sql", &again)) << again;
  EXPECT_EQ(again, first);
  // Its rows: run, start path, copies, wasted bytes, below a heading and a
  // rule.
  std::map<std::string, long long> shown;
  const std::vector<std::string> rows = Lines(Crlf(first));
  ASSERT_GE(rows.size(), 2u) << first;
  EXPECT_EQ(rows[0].substr(0, 4), "run ") << first;
  for (size_t k = 2; k < rows.size(); ++k) {
    char run[64], start[4096];
    long long copies = 0, bytes = 0;
    ASSERT_EQ(std::sscanf(rows[k].c_str(), "%63s %4095s %lld %lld", run, start, &copies, &bytes), 4)
        << rows[k];
    shown[std::string(run) + " " + start] = bytes;
  }
  EXPECT_EQ(shown, expected) << first;
}

// The README's jq one-liners and sqlite3 session on the report of a run
// that lists 20,000 copies, each within bounds of memory and time far above
// what it needs (a session that read the report's text again for each copy
// grew with the square of the copies: 850 MB and 9 s at 2,000 copies, which
// these bounds do not let through at 20,000): each ends, and what they
// count is what the list holds.
TEST_F(JsonReportTest, TheReadmesExamplesHoldOnAReportOf20000Copies) {
  if (!Shell("jq --version")) GTEST_SKIP() << "jq is missing (Debian package jq)";
  if (!Shell("sqlite3 -version")) GTEST_SKIP() << "sqlite3 is missing (Debian package sqlite3)";
  const std::vector<std::string> commands = ReadmeJqCommands();
  ASSERT_EQ(commands.size(), 3u);
  const std::string session = ReadmeBlock("### The JSON report", "```sql");
  ASSERT_FALSE(session.empty());
  const int kGroups = 10000;  // of three copies each: two listed
  for (int g = 0; g < kGroups; ++g) {
    const std::string name = std::to_string(g / 100) + "/" + std::to_string(g);
    for (const char* tree : {"a/", "b/", "c/"})
      WriteFile(work / (tree + name), "group " + std::to_string(g));
  }
  MakeDirs(work / "reports");
  const RunResult r =
      Run({work / "a", work / "b", work / "c", "/J=reports/big.json", "/D=list.txt"});
  ASSERT_EQ(r.exitCode, 0) << StripSpinner(r.console);
  const std::map<std::string, long long> listed = ListedNow(ReadFile(work / "list.txt"));
  ASSERT_EQ(listed.size(), 2u * kGroups);
  long long listedBytes = 0;
  for (const auto& copy : listed) listedBytes += copy.second;
  // 2 GiB of address space and five minutes each, at most.
  const std::string bounded = "ulimit -v 2097152 && cd " + work.path() + " && timeout 300 ";

  std::string out;
  ASSERT_TRUE(Shell(bounded + OnReport(commands[0], "reports/big.json"), &out)) << out;
  EXPECT_EQ(ListedNow(Crlf(out)), listed);
  ASSERT_TRUE(Shell(bounded + OnReport(commands[1], "reports/big.json"), &out)) << out;
  long long perDirectory = 0;
  for (const std::string& line : Lines(Crlf(out))) perDirectory += std::stoll(line);
  EXPECT_EQ(perDirectory, listedBytes);
  EXPECT_EQ(Lines(Crlf(out)).size(), 200u) << "b/0 to b/99 and c/0 to c/99";
  ASSERT_TRUE(Shell(bounded + OnReport(commands[2], "reports/big.json"), &out)) << out;
  EXPECT_EQ(out, "");

  WriteFile(work / "runs.sql", session);
  ASSERT_TRUE(Shell(bounded + "sqlite3 runs.db < runs.sql", &out)) << out;
  long long copies = 0, bytes = 0;
  const std::vector<std::string> rows = Lines(Crlf(out));
  ASSERT_EQ(rows.size(), 4u) << out;
  for (size_t k = 2; k < rows.size(); ++k) {
    char run[64], start[4096];
    long long n = 0, b = 0;
    ASSERT_EQ(std::sscanf(rows[k].c_str(), "%63s %4095s %lld %lld", run, start, &n, &b), 4)
        << rows[k];
    copies += n;
    bytes += b;
  }
  EXPECT_EQ(copies, 2 * kGroups) << out;
  EXPECT_EQ(bytes, listedBytes) << out;
}

}  // namespace
