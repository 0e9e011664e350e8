// The finder's fatal ending on a full table, run in-process: the run ends
// with code 2 and leaves no temporary file behind, nor a delete list.
#include "dupehunt/run/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "dupehunt/scan/file_table.h"
#include "library/common.h"
#include "testing/test_support.h"

namespace {

// Ends the child as the program's entry ends the process.
[[noreturn]] void EndAsTheEntryDoes(const FinderEnd& end) {
  const char* const kEnd = nullptr;
  if (end.fatal) ExitProgram(end.code, end.report.c_str(), kEnd);
  exit(end.code);
}

class RunScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked, so the child writes into this test's directories.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (int i = 0; i < 5; ++i) WriteFile(Tree / ("f" + std::to_string(i)), "x");
    Report = Temp / "report";
  }

  // Runs the finder over the tree in a child whose standard output goes to
  // Report and whose temporary directory is Temp (or tempDir).
  void RunInChild(uint32_t capacity, const std::string& tempDir) {
    setenv("TEMP", tempDir.c_str(), 1);
    int fd = open(Report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    FinderOptions preset;
    preset.tableCapacity = capacity;
    std::string program = "dupehunt", path = Tree.path();
    char* argv[] = {&program[0], &path[0], nullptr};
    EndAsTheEntryDoes(DupehuntMain(*NewSystemPlatform(), 2, argv, preset));
  }

  TempDir Tree;
  TempDir Temp;
  std::string Report;
};

TEST_F(RunScanTest, FullTableEndsWithCodeTwoAndRemovesTheTemporaryFile) {
  EXPECT_EXIT(RunInChild(3, Temp.path()), ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(ReadFile(Report),
            "[EXECUTION ERROR]\r\nFatal error: too many files!\r\nRecorded: 3 file(s)\r\n");
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>{"report"});
}

TEST_F(RunScanTest, FullTableLeavesNoDeleteList) {
  const std::string list = Temp / "list.txt";
  const auto run = [&] {
    setenv("TEMP", Temp.path().c_str(), 1);
    int fd = open(Report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    FinderOptions preset;
    preset.tableCapacity = 3;
    std::string program = "dupehunt", path = Tree.path(), option = "/D=" + list;
    char* argv[] = {&program[0], &path[0], &option[0], nullptr};
    EndAsTheEntryDoes(DupehuntMain(*NewSystemPlatform(), 3, argv, preset));
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(ReadFile(Report),
            "[EXECUTION ERROR]\r\nFatal error: too many files!\r\nRecorded: 3 file(s)\r\n");
  EXPECT_EQ(ListDir(Temp.path()), std::vector<std::string>{"report"});
}

}  // namespace
