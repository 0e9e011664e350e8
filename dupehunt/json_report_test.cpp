// The JSON report (/J=), seen from outside: the report validated against
// the schema of the tree, every path's bytes compared with the log's, the
// log the same with or without it, and no report but a whole one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/json_report_reader.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

// The report's groups and figures as ReadJsonReport prints them, from the log
// (and the list's lines): what the report must say.
std::string FromLog(const std::string& log, size_t listed, const std::string& outcome) {
  std::string out;
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find("\r\n", at);
    lines.push_back(log.substr(at, end - at));
    at = end + 2;
  }
  size_t k = 0;
  while (k < lines.size() && lines[k] != "DUPEHUNT comparing log:") ++k;
  for (++k; k < lines.size() && lines[k] == " ";) {
    if (k + 1 < lines.size() && lines[k + 1] == "Summary:") break;
    std::vector<std::string> files;
    for (++k; k < lines.size() && lines[k] != " "; ++k) files.push_back(lines[k]);
    struct stat st;
    const long long size = lstat(files.front().c_str(), &st) == 0 ? st.st_size : -1;
    out += "group " + std::to_string(size) + "\n";
    for (const std::string& file : files) out += Hex(file) + "\n";
  }
  const auto figure = [&](const std::string& label) {
    const size_t at = log.rfind(label);
    return std::to_string(std::stoll(log.substr(log.find_first_not_of('.', at + label.size()))));
  };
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
    RunOptions options = ProgramIn(work.path(), temp.path(),
                                   faults.empty() ? DUPEHUNT_PATH : DUPEHUNT_FAULTY_PATH, args);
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
  struct stat a, b, c;
  ASSERT_EQ(lstat((work / "t/a").c_str(), &a), 0);
  ASSERT_EQ(lstat((work / "t/sub/b").c_str(), &b), 0);
  ASSERT_EQ(lstat((work / "t/c").c_str(), &c), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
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

}  // namespace
