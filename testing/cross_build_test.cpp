// The native programs and the Windows programs under Wine, run on the same
// inputs: the same list file gives the same Purgon32 output, the same tree
// gives the same log but for the spelling of paths (drive and separator).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "testing/program_under_test.h"
#include "testing/test_support.h"

namespace {

const ProgramUnderTest& Native() { return ProgramUnderTest::Native(); }
const ProgramUnderTest& Wine() { return ProgramUnderTest::Current(); }

// Standard output without the banner line, which carries the build's date.
std::string AfterBanner(const std::string& out) {
  const size_t end = out.find("\r\n");
  return end == std::string::npos ? out : out.substr(end + 2);
}

// Native paths in text turned into the Windows build's spelling of them.
std::string Respelled(std::string text, const std::string& root) {
  const std::string to = Wine().Path(root);
  for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at + to.size())) {
    size_t end = text.find("\r\n", at);
    std::string path = text.substr(at, end - at);
    text.replace(at, path.size(), Wine().Path(path));
  }
  return text;
}

class CrossBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Wine().wine()) GTEST_SKIP() << "runs only with DUPEHUNT_WIN32_DIR set";
  }
};

TEST_F(CrossBuildTest, SameListGivesTheSameOutputAndLeavesTheSameFiles) {
  const std::string list = std::string(
      "a\n"
      "  \t\r\n"
      "sub/b\r\n"
      "missing\n"
      "sub\n"
      "ro\n"
      "c \t\n"
      "a\n"
      "x\0y\n"
      "*\n"
      "d\032e\n",
      37);
  std::vector<std::string> left[2];
  std::string out[2];
  int code[2];
  for (int i = 0; i < 2; ++i) {
    const ProgramUnderTest& under = i == 0 ? Native() : Wine();
    SCOPED_TRACE(under.name());
    TempDir work;
    for (const char* name : {"a", "sub/b", "c", "d", "e", "keep"}) WriteFile(work / name, "x");
    WriteFile(work / "ro", "x");
    chmod((work / "ro").c_str(), 0444);
    WriteFile(work / "list.txt", list);
    RunOptions options;
    options.args = {"list.txt"};
    options.cwd = work.path();
    const RunResult r = under.Run(Program::kPurgon, options);
    code[i] = r.exitCode;
    out[i] = r.out;
    left[i] = ListDir(work.path());
    left[i].push_back("sub: ");
    for (const std::string& name : ListDir(work / "sub")) left[i].push_back(name);
  }
  // A directory and a read-only file that a line names are still there.
  EXPECT_EQ(code[0], 6);
  EXPECT_EQ(code[1], code[0]);
  EXPECT_EQ(out[0].substr(0, out[0].find(" 20")), out[1].substr(0, out[1].find(" 20")));
  EXPECT_EQ(AfterBanner(out[1]), AfterBanner(out[0]));
  EXPECT_EQ(left[1], left[0]);
}

TEST_F(CrossBuildTest, SameTreeGivesTheSameLogButForPathSpelling) {
  // Each directory holds a single entry, so that the order of a walk is the
  // same whatever order a platform lists directory entries in.
  TempDir work;
  const std::string big(70000, 'q');
  WriteFile(work / "s1/f", big);
  WriteFile(work / "s2/d/e/f", "second group\n");
  WriteFile(work / "s3/g", big);
  WriteFile(work / "s4/h", "second group\n");
  WriteFile(work / "s5/i", big.substr(1) + "r");
  WriteFile(work / "s6/empty", "");
  WriteFile(work / "s7/j", "second group\n");
  const std::vector<std::string> starts = {"s1", "s2", "s3", "s4", "s5", "s6", "s7"};
  std::string log[2];
  for (int i = 0; i < 2; ++i) {
    const ProgramUnderTest& under = i == 0 ? Native() : Wine();
    SCOPED_TRACE(under.name());
    TempDir temp;
    WriteFile(work / "log.txt", "kept\r\n");
    RunOptions options;
    for (const std::string& start : starts) options.args.push_back(under.Path(work / start));
    options.args.push_back("/L=log.txt");
    options.args.push_back(under.Path(work / "s1"));  // walked once only
    options.cwd = work.path();
    options.tempDir = temp.path();
    const RunResult r = under.Run(Program::kDupehunt, options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ListDir(temp.path()).empty());
    log[i] = ReadFile(work / "log.txt");
  }
  EXPECT_NE(log[0].find("Waste files..........3\r\n"), std::string::npos) << log[0];
  EXPECT_EQ(log[1], Respelled(log[0], work.path()));
}

TEST_F(CrossBuildTest, SameFatalReportAndExitCodes) {
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"/L=a.txt", "/L=b.txt", "x"},
      {"/L=", "x"},
      {"x", "nowhere"},
  };
  for (const std::vector<std::string>& args : runs) {
    RunResult r[2];
    for (int i = 0; i < 2; ++i) {
      TempDir work;
      MakeDirs(work / "x");
      RunOptions options;
      options.args = args;
      options.cwd = work.path();
      options.tempDir = work / "x";
      r[i] = (i == 0 ? Native() : Wine()).Run(Program::kDupehunt, options);
    }
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    EXPECT_EQ(r[1].exitCode, r[0].exitCode);
    EXPECT_EQ(r[1].out, r[0].out);
  }
}

// The find-then-delete workflow on names that no ANSI code page holds and on
// symbolic links: dupehunt writes a /D= list, Purgon32 deletes what it names.
// Both builds list the same files (the Windows one in its spelling), the log
// and the list hold each name's UTF-8 bytes, and every file that the
// workflow must leave survives with its bytes.
TEST_F(CrossBuildTest, FindThenDeleteReachesEveryNameExactlyAndNeverThroughALink) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path, bytes
    std::vector<std::pair<std::string, std::string>> links;  // path, target
    std::vector<std::string> args;                           // paths relative to the work folder
    std::vector<std::string> listed;                         // the list, in order
    std::vector<std::string> kept;                           // files that survive with their bytes
  };
  const Case cases[] = {
      {"a full-width letter beside its ASCII look-alike",
       {{"s1/a.txt", "unique"},
        {"s1/\xef\xbd\x81.txt", "copy 1"},
        {"s2/\xef\xbd\x81.txt", "copy 1"}},
       {},
       {"s1", "s2"},
       {"s2/\xef\xbd\x81.txt"},
       {"s1/a.txt", "s1/\xef\xbd\x81.txt"}},
      {"names in another script, as start path too",
       {{"s1/\xe6\x97\xa5\xe6\x9c\xac.txt", "same bytes"},
        {"\xe6\x97\xa5\xe6\x9c\xac/\xe3\x82\xb3\xe3\x83\x94\xe3\x83\xbc.txt", "same bytes"},
        {"s1/other.txt", "diff bytes"}},
       {},
       {"s1", "\xe6\x97\xa5\xe6\x9c\xac"},
       {"\xe6\x97\xa5\xe6\x9c\xac/\xe3\x82\xb3\xe3\x83\x94\xe3\x83\xbc.txt"},
       {"s1/\xe6\x97\xa5\xe6\x9c\xac.txt", "s1/other.txt"}},
      {"a link to the protected file, a linked folder",
       {{"keep/real.jpg", "picture"}, {"other/copy.jpg", "picture"}, {"away/far.jpg", "picture"}},
       {{"other/link.jpg", "../keep/real.jpg"}, {"other/folder", "../away"}},
       {"other", "keep", "/K=keep"},
       {"other/copy.jpg"},
       {"keep/real.jpg", "away/far.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log[2];
    for (int i = 0; i < 2; ++i) {
      const ProgramUnderTest& under = i == 0 ? Native() : Wine();
      SCOPED_TRACE(under.name());
      TempDir work;
      for (const auto& file : c.files) WriteFile(work / file.first, file.second);
      for (const auto& link : c.links)
        ASSERT_EQ(symlink(link.second.c_str(), (work / link.first).c_str()), 0) << link.first;
      RunOptions options;
      for (const std::string& arg : c.args) {
        const bool option = arg.compare(0, 3, "/K=") == 0;
        options.args.push_back((option ? "/K=" : "") +
                               under.Path(work / arg.substr(option ? 3 : 0)));
      }
      options.args.push_back("/L=log.txt");
      options.args.push_back("/D=list.txt");
      options.cwd = work.path();
      options.tempDir = work.path();
      EXPECT_EQ(under.Run(Program::kDupehunt, options).exitCode, 0);
      log[i] = ReadFile(work / "log.txt");
      std::string expected;
      for (const std::string& name : c.listed) expected += under.Path(work / name) + "\r\n";
      EXPECT_EQ(ReadFile(work / "list.txt"), expected);
      for (const std::string& name : c.listed) {
        EXPECT_NE(log[i].find("\r\n" + under.Path(work / name) + "\r\n"), std::string::npos)
            << log[i];
      }
      // The groups, with the work folder and the separator spelled alike.
      log[i] = log[i].substr(0, log[i].find("Summary:"));
      const std::string root = under.Path(work.path());
      for (size_t at = log[i].find(root); at != std::string::npos; at = log[i].find(root, at))
        log[i].replace(at, root.size(), "{work}");
      for (char& byte : log[i]) {
        if (byte == under.separator()) byte = '/';
      }

      options.args = {"list.txt"};
      const RunResult purged = under.Run(Program::kPurgon, options);
      EXPECT_EQ(purged.exitCode, 0);
      EXPECT_NE(purged.out.find(std::to_string(c.listed.size()) + " files removed."),
                std::string::npos)
          << purged.out;
      for (const std::string& name : c.listed) EXPECT_FALSE(FileExists(work / name)) << name;
      for (const auto& file : c.files) {
        if (std::find(c.listed.begin(), c.listed.end(), file.first) != c.listed.end()) continue;
        EXPECT_TRUE(FileExists(work / file.first)) << file.first;
        if (FileExists(work / file.first)) {
          EXPECT_EQ(ReadFile(work / file.first), file.second) << file.first;
        }
      }
      for (const auto& link : c.links) EXPECT_TRUE(FileExists(work / link.first)) << link.first;
    }
    EXPECT_EQ(log[1], log[0]);
  }
}

}  // namespace
