// The decide step and the outputs fed decided groups in process: what each
// decides, lists, reports and spills, without a terminal or a search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dupehunt/decide/decide.h"
#include "dupehunt/decide/spill_file.h"
#include "dupehunt/outputs/delete_list.h"
#include "dupehunt/outputs/json_report.h"
#include "library/reporter.h"
#include "testing/json_report_reader.h"
#include "testing/test_support.h"

namespace {

// The file at path as the walk records it.
RecordedFile Recorded(const std::string& path, bool protectedCopy = false, uint32_t view = 0) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  RecordedFile file;
  file.path = path;
  file.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  file.size = static_cast<uint64_t>(st.st_size);
  file.times.modifiedSeconds = st.st_mtim.tv_sec;
  file.times.modifiedNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  file.times.changedSeconds = st.st_ctim.tv_sec;
  file.times.changedNanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  file.protectedCopy = protectedCopy;
  file.view = view;
  return file;
}

const char* FateName(Fate fate) {
  static const char* const kNames[] = {"kept", "listed", "replaced", "left"};
  return kNames[static_cast<int>(fate)];
}

// Writes each decided file and each fate the end tells as a line:
// "<name> <kept|-> <now|end|-> <fate> <why>" and "end <name> <fate> <why>".
class DecisionLines : public DecisionSink {
 public:
  void DecidedGroupBegins(const DecidedGroup& group) override {
    Text += std::string("group") + (group.heldAtView ? " held" : "") +
            (group.keeper != nullptr ? " keeper " + Name(*group.keeper) : "") + "\n";
  }
  void FileDecided(const DecidedFile& file) override {
    static const char* const kTold[] = {"-", "now", "end"};
    Text += Name(*file.file) + (file.kept ? " kept " : " - ") + kTold[static_cast<int>(file.told)] +
            " " + (file.told == FateTold::kNever ? "-" : FateName(file.fate)) + " " + file.why +
            "\n";
  }
  void FileFate(const RecordedFile& file, Fate fate, const std::string& why) override {
    Text += "end " + Name(file) + " " + FateName(fate) + " " + why + "\n";
  }
  std::string Text;

 private:
  static std::string Name(const RecordedFile& file) {
    return file.path.substr(file.path.rfind('/') + 1);
  }
};

class OutputsTest : public ::testing::Test {
 protected:
  // Makes each named file (a, b, ...) in the directory with the same bytes.
  std::vector<RecordedFile> Group(const std::vector<std::string>& names,
                                  const std::string& protectedNames = "") {
    std::vector<RecordedFile> group;
    for (const std::string& name : names) {
      WriteFile(Dir / name, "same bytes\n");
      // One age for all: the shortest path stays, then byte order.
      const struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
      EXPECT_EQ(utimensat(AT_FDCWD, (Dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      group.push_back(Recorded(Dir / name, protectedNames.find(name) != std::string::npos));
    }
    return group;
  }

  // Runs the decide step on group and returns what it told.
  std::string Decide(const std::vector<RecordedFile>& group, GroupAction action,
                     DecisionSink* also = nullptr) {
    DecisionLines lines;
    DecisionSinks decided;
    decided.Add(&lines);
    if (also != nullptr) decided.Add(also);
    GroupDecider decide(*Files, Rules, action, nullptr, &Warnings, &decided, Dir.path());
    decide.GroupBegins(group.front());
    for (size_t k = 1; k < group.size(); ++k) decide.GroupFile(group[k]);
    decide.GroupEnds();
    return lines.Text;
  }

  TempDir Dir;
  std::unique_ptr<Platform> Files = NewSystemPlatform();
  KeepRules Rules;
  CapturingReporter Warnings;
};

// One table of groups: what the decide step makes of each, for the list,
// the reclaim and a report alone. The copies are of one age: the shortest
// path stays, then the first in byte order.
TEST_F(OutputsTest, DecideStepTellsEachFileItsFateOnceWholeGroupIsKnown) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string protectedNames;
    GroupAction action;
    std::string changeBefore;  // a file rewritten after it was recorded
    std::string expected;
  };
  const Case kCases[] = {
      {"a report alone: kept flags, no fates",
       {"bb", "a", "cc"},
       "",
       GroupAction::kNone,
       "",
       "group\nbb - - - \na kept - - \ncc - - - \n"},
      {"the list: the kept copy and the copies wait for the last look",
       {"bb", "a", "cc"},
       "",
       GroupAction::kList,
       "",
       "group keeper a\nbb - end listed \na kept end kept \ncc - end listed \n"},
      {"the list: every copy protected is kept now",
       {"p1", "p2"},
       "p1 p2",
       GroupAction::kList,
       "",
       "group\np1 kept now kept below /K=\np2 kept now kept below /K=\n"},
      {"the list: a copy changed since the comparison is left now",
       {"a", "bb", "cc"},
       "",
       GroupAction::kList,
       "bb",
       "group keeper a\na kept end kept \nbb - now left it changed since the comparison\n"
       "cc - end listed \n"},
      {"the list: the kept copy changed, nothing of the group is listed",
       {"a", "bb"},
       "",
       GroupAction::kList,
       "a",
       "group\na kept now left the copy its group keeps changed since the comparison\n"
       "bb - now left the copy its group keeps changed since the comparison\n"},
      {"the list: no copy left to list, the kept copy has no fate",
       {"a", "bb"},
       "",
       GroupAction::kList,
       "bb",
       "group\na kept - - \nbb - now left it changed since the comparison\n"},
      {"the reclaim: other protected copies are kept now, the copies replaced at the end",
       {"x", "p1", "p2"},
       "p1 p2",
       GroupAction::kReclaim,
       "",
       "group keeper p1\nx - end replaced \np1 kept end kept \np2 kept now kept below /K=\n"},
      {"the reclaim: one kept copy, the others replaced at the end",
       {"bb", "a"},
       "",
       GroupAction::kReclaim,
       "",
       "group keeper a\nbb - end replaced \na kept end kept \n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<RecordedFile> group = Group(c.names, c.protectedNames);
    if (!c.changeBefore.empty()) WriteFile(Dir / c.changeBefore, "other bytes\n");
    EXPECT_EQ(Decide(group, c.action), c.expected);
    for (const std::string& name : c.names) (void)unlink((Dir / name).c_str());
  }
}

// The delete list fed decided groups: the copies it lists, and what its
// last look tells at the end of each file, as the decide step left them.
TEST_F(OutputsTest, DeleteListWritesAfterItsLastLookWhatTheDecidedGroupsLeft) {
  struct Case {
    const char* what;
    std::string changeAtEnd;  // a file rewritten after the group was decided
    std::string listed;
    std::string told;
  };
  const Case kCases[] = {
      {"every copy settled", "", "bb\ncc\n",
       "end a kept the keep order (/O=)\nend bb listed \nend cc listed \n"},
      {"a copy changed before the last look", "cc", "bb\n",
       "end a kept the keep order (/O=)\nend bb listed \n"
       "end cc left it changed since the comparison\n"},
      {"the kept copy changed before the last look", "a", "",
       "end a left the copy its group keeps changed since the comparison\n"
       "end bb left the copy its group keeps changed since the comparison\n"
       "end cc left the copy its group keeps changed since the comparison\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = Dir / "list.txt";
    DeleteList list(*Files, &Warnings, Dir.path());
    ASSERT_TRUE(list.Begin(name.c_str()).ok());
    (void)Decide(Group({"a", "bb", "cc"}), GroupAction::kList, &list);
    if (!c.changeAtEnd.empty()) WriteFile(Dir / c.changeAtEnd, "other bytes\n");
    DecisionLines end;
    ASSERT_TRUE(list.Commit(&end).ok());
    std::string listed;
    for (const std::string& line : Lines(ReadFile(name)))
      listed += line.substr(line.rfind('/') + 1) + "\n";
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(end.Text, c.told);
    (void)unlink(name.c_str());
  }
  // Nothing of the lists' spills is left beside them.
  EXPECT_EQ(ListDir(Dir.path()).size(), 3u);
}

// Many groups, one of them larger than the decide step holds in memory:
// the list names every copy once, in log order, and the spills are gone.
TEST_F(OutputsTest, LargeGroupsAreSpilledAndListedWhole) {
  std::vector<std::string> names;
  for (int k = 0; k < 3000; ++k) names.push_back("f" + std::to_string(10000 + k));
  const std::vector<RecordedFile> group = Group(names);
  const std::string name = Dir / "list.txt";
  DeleteList list(*Files, &Warnings, Dir.path());
  ASSERT_TRUE(list.Begin(name.c_str()).ok());
  (void)Decide(group, GroupAction::kList, &list);
  ASSERT_TRUE(list.Commit().ok());
  std::string expected;
  for (size_t k = 1; k < group.size(); ++k) expected += group[k].path + "\n";
  EXPECT_EQ(ReadFile(name), Crlf(expected));
  EXPECT_EQ(list.Names(), group.size() - 1);
  EXPECT_TRUE(Warnings.Warnings.empty());
  EXPECT_EQ(ListDir(Dir.path()).size(), names.size() + 1);
}

// The JSON report writes each decided group as it comes, the fates told
// with it in its files, the end's in fates; it validates against the
// schema and reads back with every fate.
TEST_F(OutputsTest, JsonReportWritesDecidedGroupsAndTheEndsFates) {
  const std::string missing = JsonReaderMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string name = Dir / "report.json";
  JsonReport report(*Files);
  ASSERT_TRUE(report.Begin(name.c_str()).ok());
  report.RunBegins("1.0", {Dir.path()}, {"/J=report.json"});
  DeleteList list(*Files, &Warnings, Dir.path());
  ASSERT_TRUE(list.Begin((Dir / "list.txt").c_str()).ok());
  DecisionSinks both;
  both.Add(&list);
  both.Add(&report);
  const std::vector<RecordedFile> group = Group({"a", "bb", "cc"});
  WriteFile(Dir / "cc", "other bytes\n");
  DecisionLines lines;
  GroupDecider decide(*Files, Rules, GroupAction::kList, nullptr, &Warnings, &both, Dir.path());
  decide.GroupBegins(group[0]);
  decide.GroupFile(group[1]);
  decide.GroupFile(group[2]);
  decide.GroupEnds();
  report.Summary(SearchSummary());
  ASSERT_TRUE(list.Commit(&report).ok());
  ASSERT_TRUE(report.RunEnds("completed", 0, &Warnings));
  std::string read;
  ASSERT_TRUE(ReadJsonReport(DUPEHUNT_REPORT_SCHEMA, name, Dir.path(), &read)) << read;
  EXPECT_EQ(Count(read, "fate "), 3) << read;
  EXPECT_TRUE(Contains(read, "fate left " + Hex(Dir / "cc") + " it changed since the comparison\n"))
      << read;
  EXPECT_TRUE(Contains(read, "fate kept " + Hex(Dir / "a") + " the keep order (/O=)\n")) << read;
  EXPECT_TRUE(Contains(read, "fate listed " + Hex(Dir / "bb") + " \n")) << read;
  EXPECT_TRUE(Contains(read, "kept 1 " + Hex(Dir / "a") + " the shortest path\n")) << read;
}

// Records of any length come back as they were written, from any place
// End() gave, also once the writes were flushed in between.
TEST_F(OutputsTest, SpillFileGivesRecordsBackFromAnyPlace) {
  SpillFile spill(*Files, Dir.path());
  std::vector<RecordedFile> written;
  std::vector<uint64_t> places;
  for (int k = 0; k < 5000; ++k) {
    RecordedFile file;
    file.path = "/p/" + std::string(static_cast<size_t>(k % 7 == 0 ? 300000 : k % 50), 'x') +
                std::to_string(k);
    file.identity = {static_cast<uint64_t>(k), static_cast<uint64_t>(k) << 33};
    file.size = static_cast<uint64_t>(k) * 3;
    file.times.modifiedSeconds = -k;
    file.times.changedNanoseconds = static_cast<uint32_t>(k);
    file.protectedCopy = k % 2 == 0;
    file.view = static_cast<uint32_t>(k % 5);
    places.push_back(spill.End());
    spill.Append(file, static_cast<uint8_t>(k % 256));
    written.push_back(file);
  }
  for (const size_t from : {size_t{0}, size_t{4321}}) {
    SpillFile::Reader reader(spill, places[from]);
    RecordedFile file;
    uint8_t tag = 0;
    size_t k = from;
    for (; reader.Next(&file, &tag); ++k) {
      ASSERT_LT(k, written.size());
      EXPECT_EQ(file.path, written[k].path);
      EXPECT_EQ(file.identity, written[k].identity);
      EXPECT_EQ(file.size, written[k].size);
      EXPECT_TRUE(file.times == written[k].times);
      EXPECT_EQ(file.protectedCopy, written[k].protectedCopy);
      EXPECT_EQ(file.view, written[k].view);
      EXPECT_EQ(tag, k % 256);
    }
    EXPECT_EQ(k, written.size());
  }
  EXPECT_TRUE(spill.Failure().ok());
  spill.Discard();
  EXPECT_TRUE(ListDir(Dir.path()).empty());
}

}  // namespace
