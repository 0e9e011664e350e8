// Black-box tests of the finder that need no console: the log file, exit
// codes, ExitProgram's report on standard output and the temporary file.
// They run against the native program and, registered as Wine tests, against
// dupehunt.exe (see testing/program_under_test.h); the paths in the log are
// then spelled the Win32 way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "testing/program_under_test.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

const ProgramUnderTest& Under() { return ProgramUnderTest::Current(); }

// Two start paths whose files form one group; each holds a file of the same
// size with other contents, and one an empty file. The group's order is the
// order of the start paths on every platform.
class FinderRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(work / "one/a.txt", "hello\n");
    WriteFile(work / "one/b.txt", "other\n");
    WriteFile(work / "one/empty", "");
    WriteFile(work / "two/deep/a.txt", "hello\n");
  }

  RunResult Run(const std::vector<std::string>& args, const std::string& tempDir) {
    return Under().Run(Program::kDupehunt, OptionsIn(work.path(), tempDir, args));
  }

  std::string Path(const std::string& path) const { return Under().Path(path); }

  // The section that a run over one and two appends to the log.
  std::string ExpectedSection() const {
    const std::string sep(1, Under().separator());
    return "\r\nDUPEHUNT comparing log:\r\n \r\n" + Path(work / "one") + sep + "a.txt\r\n" +
           Path(work / "two") + sep + "deep" + sep +
           "a.txt\r\n \r\nSummary:\r\n"
           "  Total files..........4\r\n"
           "    Empty files........1\r\n"
           "  Duplicated files.....2\r\n"
           "    Duplicated bytes...12\r\n"
           "  Waste files..........1\r\n"
           "    Waste bytes........6\r\n"
           "    Space wasted.......4096 bytes for cluster size==4096\r\n\r\n";
  }

  TempDir work;
  TempDir temp;
};

TEST_F(FinderRunTest, LogGetsOneSectionWithThePlatformsPathsAfterEarlierContents) {
  SCOPED_TRACE(Under().name());
  WriteFile(work / "log.txt", "earlier run\r\n");
  const RunResult r = Run({Path(work / "one"), "/L=log.txt", Path(work / "two")}, temp.path());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  // Under Wine there is no console window: what it would show goes to
  // standard error, the log's section with it.
  if (Under().wine()) {
    EXPECT_TRUE(EndsWith(r.err, ExpectedSection() + "Done.\r\n")) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(ReadFile(work / "log.txt"), "earlier run\r\n" + ExpectedSection());
  EXPECT_TRUE(ListDir(temp.path()).empty());
}

TEST_F(FinderRunTest, ExitCodesAndFatalReportsOnStandardOutput) {
  SCOPED_TRACE(Under().name());
  std::vector<std::string> tooMany(128, "one");
  const struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string log;  // what log.txt holds afterwards; "-": no log.txt
  } cases[] = {
      {"no start path", {}, 1, "", "-"},
      {"128 start paths", tooMany, 1, "", "-"},
      {"log option given twice",
       {"/L=log.txt", "/l=other.txt", "one"},
       121,
       "[EXECUTION ERROR]\r\nLog file already opened in TLogOutput::AppendFile().\r\n",
       ""},
      {"log file in a missing directory",
       {"/L=" + Path(work / "missing/log.txt"), "one"},
       2,
       "",
       "-"},
      {"start path not found: nothing compared", {"one", "nowhere", "/L=log.txt"}, 5, "", ""},
      {"relative start paths", {"one", "two", "/L=log.txt"}, 0, "", ExpectedSection()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const RunResult r = Run(c.args, tmp.path());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    if (!Under().wine()) {
      EXPECT_EQ(r.err, "");
    }
    if (c.log == "-") {
      EXPECT_FALSE(FileExists(work / "log.txt"));
    } else {
      EXPECT_EQ(ReadFile(work / "log.txt"), c.log);
    }
    EXPECT_FALSE(FileExists(work / "other.txt"));
    EXPECT_TRUE(ListDir(tmp.path()).empty());
    std::remove((work / "log.txt").c_str());
  }
}

TEST_F(FinderRunTest, TemporaryFileTakesAFreeNameAndIsRemoved) {
  SCOPED_TRACE(Under().name());
  WriteFile(temp / "~ZORB1", "someone else's");
  const RunResult r = Run({"one", "two", "/L=log.txt"}, temp.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(work / "log.txt"), ExpectedSection());
  EXPECT_EQ(ListDir(temp.path()), std::vector<std::string>{"~ZORB1"});
  EXPECT_EQ(ReadFile(temp / "~ZORB1"), "someone else's");
}

TEST_F(FinderRunTest, MissingTemporaryDirectoryFallsBackAndLeavesNothing) {
  SCOPED_TRACE(Under().name());
  const std::string missing = temp / "missing";
  const RunResult r = Run({"one", "two", "/L=log.txt"}, missing);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(work / "log.txt"), ExpectedSection());
  EXPECT_FALSE(FileExists(missing));
  EXPECT_TRUE(ListDir(temp.path()).empty());
}

TEST_F(FinderRunTest, LinkReclaimMakesEachGroupOneFileAndEveryNameReadsAsBefore) {
  SCOPED_TRACE(Under().name());
  WriteFile(work / "two/b.txt", "other\n");
  WriteFile(work / "two/three/a.txt", "hello\n");
  // A name with characters beyond ASCII is reached exactly.
  const std::string wide = "two/\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt";
  WriteFile(work / wide, "hello\n");
  const RunResult r = Run({"one", "two", "/L=log.txt", "/R=link"}, temp.path());
  EXPECT_FALSE(r.timedOut);
  // Under Wine the system shows no POSIX ACL or extended attribute: nothing
  // is linked there, and one warning says so for the file system. That is
  // the reclaim's own rule, not a failure.
  EXPECT_EQ(r.exitCode, 0) << r.out;
  if (Under().wine()) {
    EXPECT_EQ(Count(r.err, "Warning: the file system of "), 1) << r.err;
  }
  const auto inode = [this](const std::string& name) {
    struct stat st;
    return stat((work / name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  for (const std::string& copy :
       {std::string("two/deep/a.txt"), std::string("two/three/a.txt"), wide}) {
    EXPECT_EQ(inode(copy) == inode("one/a.txt"), !Under().wine()) << copy;
    EXPECT_EQ(ReadFile(work / copy), "hello\n");
  }
  EXPECT_EQ(inode("two/b.txt") == inode("one/b.txt"), !Under().wine());
  EXPECT_EQ(ReadFile(work / "two/b.txt"), "other\n");
  // The log is that of a run without the reclaim; no temporary name is left.
  const std::string log = ReadFile(work / "log.txt");
  EXPECT_NE(log.find("  Waste files..........4\r\n"), std::string::npos) << log;
  for (const char* dir : {"one", "two", "two/deep", "two/three"})
    for (const std::string& name : ListDir(work / dir))
      EXPECT_EQ(name.find(".~"), std::string::npos);
  EXPECT_TRUE(ListDir(temp.path()).empty());
}

// A copy that a hard link would make writable (read-only here, and not its
// kept copy) keeps its own file, with a warning, and no temporary name is
// left; left by the reclaim's own rule, it is no failure (exit code 0).
TEST_F(FinderRunTest, LinkLeavesACopyOfOtherAccessAsItWas) {
  SCOPED_TRACE(Under().name());
  WriteFile(work / "two/r.txt", "hello\n");
  ASSERT_EQ(chmod((work / "two/r.txt").c_str(), 0444), 0);
  const RunResult r = Run({"one", "two", "/R=link"}, temp.path());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // Under Wine the console's bytes are not captured.
  if (!Under().wine()) {
    EXPECT_NE(r.console.find("r.txt is left as it was: its "), std::string::npos) << r.console;
  }
  struct stat kept, copy;
  ASSERT_EQ(stat((work / "one/a.txt").c_str(), &kept), 0);
  ASSERT_EQ(stat((work / "two/r.txt").c_str(), &copy), 0);
  EXPECT_NE(kept.st_ino, copy.st_ino);
  EXPECT_EQ(ReadFile(work / "two/r.txt"), "hello\n");
  for (const char* dir : {"one", "two"})
    for (const std::string& name : ListDir(work / dir))
      EXPECT_EQ(name.find(".~"), std::string::npos);
}

// Names the Win32 system would take for devices, or cut short, reach the
// files that have them, and a copy whose access or attributes a link would
// change keeps its own file: natively for its own reason; under Wine, where
// the system shows no POSIX ACL or extended attribute, the file system
// links nothing and says so once. Every path keeps its bytes.
TEST_F(FinderRunTest, NamesOfDevicesAreReachedAndNoLinkChangesAccessOrAttributes) {
  SCOPED_TRACE(Under().name());
  if (setxattr((work / "one/a.txt").c_str(), "user.probe", "1", 1, 0) != 0 ||
      removexattr((work / "one/a.txt").c_str(), "user.probe") != 0 ||
      !Shell("setfacl -m u:nobody:rw '" + work / "one/b.txt" + "' && setfacl -b '" +
             work / "one/b.txt" + "'")) {
    GTEST_SKIP() << "the temporary directory's file system takes no POSIX ACL or user "
                    "attribute, or setfacl is missing (tools/install-deps)";
  }
  const std::string keeps = Path(work / "one/a.txt");
  const std::string hidden = "Warning: the file system of " + keeps +
                             " hides access rules or attributes of its files (Wine shows no "
                             "POSIX ACL or extended attribute of a Unix directory): no copy on "
                             "it was linked";
  const std::string differ =
      " is left as it was: its ACLs, extended attributes or file capabilities differ from those "
      "of the copy it keeps, " +
      keeps;
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // besides the fixture's
    const char* aclFor;                                      // given an ACL for nobody
    const char* originFor;                                   // given user.origin
    std::vector<std::string> args;
    int code;
    std::vector<std::string> linked;  // natively; under Wine nothing is linked
    std::vector<std::string> listed;  // the /D= list, in any order
    std::string warning;              // natively; under Wine hidden, with /R=link
  } cases[] = {
      {"a copy whose ACL lets nobody write",
       {{"two/acl.txt", "hello\n"}},
       "two/acl.txt",
       nullptr,
       {"one", "two", "/R=link"},
       0,
       {"two/deep/a.txt"},
       {},
       // The ACL's mask is the group's bits of the mode.
       Path(work / "two/acl.txt") +
           " is left as it was: its owner, group or mode differ from those of the copy it keeps, " +
           keeps},
      {"a copy with an attribute of its own",
       {{"two/tagged.txt", "hello\n"}},
       nullptr,
       "two/tagged.txt",
       {"one", "two", "/R=link"},
       0,
       {"two/deep/a.txt"},
       {},
       Path(work / "two/tagged.txt") + differ + " (user.origin)"},
      {"names of devices, a trailing dot beside the name without it",
       {{"dev/COM1", "serial\n"},
        {"dev/con", "screen\n"},
        {"dev/NUL.txt", "nothing\n"},
        {"dev/x.", "with dot\n"},
        {"dev/x", "no dot!!\n"},
        {"bak/COM1", "serial\n"},
        {"bak/aux/con", "screen\n"},
        {"bak/NUL.txt", "nothing\n"},
        {"bak/x.", "with dot\n"}},
       nullptr,
       nullptr,
       {"dev", "bak", "/D=list.txt"},
       0,
       {},
       {"bak/COM1", "bak/aux/con", "bak/NUL.txt", "bak/x."},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    for (const auto& file : c.files) WriteFile(work / file.first, file.second);
    if (c.aclFor != nullptr) {
      ASSERT_TRUE(Shell("setfacl -m u:nobody:rw '" + work / c.aclFor + "'"));
    }
    if (c.originFor != nullptr) {
      ASSERT_EQ(setxattr((work / c.originFor).c_str(), "user.origin", "camera", 6, 0), 0);
    }
    std::vector<std::pair<std::string, std::string>> every = {
        {"one/a.txt", "hello\n"}, {"one/b.txt", "other\n"}, {"two/deep/a.txt", "hello\n"}};
    every.insert(every.end(), c.files.begin(), c.files.end());
    std::vector<ino_t> before;
    for (const auto& file : every) {
      struct stat st;
      ASSERT_EQ(stat((work / file.first).c_str(), &st), 0) << file.first;
      before.push_back(st.st_ino);
    }
    const RunResult r = Run(c.args, tmp.path());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
    // Under Wine what the console would show goes to standard error.
    const std::string& shown = Under().wine() ? r.err : r.console;
    const bool linking = c.args.back() == "/R=link";
    if (linking && Under().wine()) {
      EXPECT_EQ(Count(shown, "Warning: "), 1) << shown;
      EXPECT_TRUE(Contains(shown, hidden)) << shown;
    } else if (!c.warning.empty()) {
      EXPECT_TRUE(Contains(shown, c.warning)) << shown;
    } else {
      EXPECT_FALSE(Contains(shown, "Warning: ")) << shown;
    }
    for (size_t i = 0; i < every.size(); ++i) {
      const std::string& name = every[i].first;
      const bool linked =
          !Under().wine() && std::find(c.linked.begin(), c.linked.end(), name) != c.linked.end();
      struct stat st;
      ASSERT_EQ(stat((work / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_ino, linked ? before[0] : before[i]) << name;
      EXPECT_EQ(ReadFile(work / name), every[i].second) << name;
    }
    // The attribute and the ACL stay with their own file, and nobody is let
    // into the kept one.
    std::string acl;
    EXPECT_TRUE(Shell("getfacl -c '" + work / "one/a.txt" + "'", &acl));
    EXPECT_FALSE(Contains(acl, "user:nobody")) << acl;
    if (FileExists(work / "two/acl.txt")) {
      EXPECT_TRUE(Shell("getfacl -c '" + work / "two/acl.txt" + "'", &acl));
      EXPECT_TRUE(Contains(acl, "user:nobody:rw-")) << acl;
    }
    char origin[16] = {};
    if (FileExists(work / "two/tagged.txt")) {
      EXPECT_EQ(getxattr((work / "two/tagged.txt").c_str(), "user.origin", origin, sizeof origin),
                6);
      EXPECT_STREQ(origin, "camera");
    }
    EXPECT_EQ(getxattr((work / "one/a.txt").c_str(), "user.origin", origin, sizeof origin), -1);
    if (!c.listed.empty()) {
      std::vector<std::string> expected;
      for (const std::string& name : c.listed) expected.push_back(Path(work / name));
      std::sort(expected.begin(), expected.end());
      std::vector<std::string> list = Lines(ReadFile(work / "list.txt"));
      std::sort(list.begin(), list.end());
      EXPECT_EQ(list, expected);
      // Purgon32 reaches the same names.
      const RunResult purged =
          Under().Run(Program::kPurgon, OptionsIn(work.path(), "", {"list.txt"}));
      EXPECT_EQ(purged.exitCode, 0) << purged.out;
      for (const std::string& name : c.listed) EXPECT_FALSE(FileExists(work / name)) << name;
      for (const auto& file : c.files) {
        if (std::find(c.listed.begin(), c.listed.end(), file.first) != c.listed.end()) continue;
        EXPECT_EQ(ReadFile(work / file.first), file.second) << file.first;
      }
    }
    for (const char* dir : {"one", "two", "dev", "bak"})
      for (const std::string& name :
           FileExists(work / dir) ? ListDir(work / dir) : std::vector<std::string>())
        EXPECT_EQ(name.find(".~"), std::string::npos) << name;
    EXPECT_TRUE(ListDir(tmp.path()).empty());
    for (const auto& file : c.files) std::remove((work / file.first).c_str());
    std::remove((work / "list.txt").c_str());
  }
}

}  // namespace
