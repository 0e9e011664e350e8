/*
 * Checks that ReadCommandLine fills a CommandLine from arguments as a shell would pass them, that
 * refusals keep their precedence and the count of files opened before them, and that the hints and
 * usage text are built from the options' table. ReadLine turns a list of strings into argc and
 * argv and reads them at once.
 */
#include "dupehunt/run/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The command line of args, read as the program reads its arguments.
struct ReadLine {
  explicit ReadLine(std::vector<std::string> given) : args(std::move(given)) {
    // ReadCommandLine starts at index 1, so a program name goes first.
    args.insert(args.begin(), "dupehunt");
    // argv points into the strings of args, so args must not change after this.
    for (std::string& arg : args) argv.push_back(&arg[0]);
    ReadCommandLine(static_cast<int>(argv.size()), argv.data(), &line);
  }
  std::vector<std::string> args;
  std::vector<char*> argv;
  CommandLine line;
};

// Maps a refusal that was never set to "", so EXPECT_EQ compares text, not pointers.
std::string Text(const char* line) { return line == nullptr ? std::string() : line; }

TEST(CommandLine, EachRowTakesItsValueIntoTheChoices) {
  ReadLine read(
      {"a", "/l=log", "/O=NEWEST", "/h=On", "/X=*.tmp", "/K=keep", "/J=r.json", "b", "/R=clone"});
  const CommandLine& line = read.line;
  EXPECT_EQ(Text(line.valueRefusal), "");
  EXPECT_EQ(Text(line.countRefusal), "");
  ASSERT_EQ(line.StartPathCount(), 2u);
  EXPECT_EQ(std::string(line.startPaths[0]), "a");
  EXPECT_EQ(std::string(line.startPaths[1]), "b");
  EXPECT_EQ(line.startPaths[2], nullptr);
  EXPECT_EQ(line.optionsGiven, (std::vector<std::string>{"/l=log", "/O=NEWEST", "/h=On", "/X=*.tmp",
                                                         "/K=keep", "/J=r.json", "/R=clone"}));
  EXPECT_EQ(line.keepOrder, KeepOrder::kNewest);
  EXPECT_EQ(line.dotDirectories, true);
  EXPECT_EQ(line.excludedNames, std::vector<std::string>{"*.tmp"});
  ASSERT_EQ(line.protectedDirs.size(), 1u);
  EXPECT_EQ(std::string(line.protectedDirs[0]), "keep");
  EXPECT_EQ(line.reclaims, 1);
  EXPECT_EQ(line.reclaimMode, ReclaimMode::kClone);
  ASSERT_EQ(line.files.size(), 2u);
  EXPECT_EQ(line.files[0].letter, 'L');
  EXPECT_EQ(std::string(line.files[1].argument), "/J=r.json");
  EXPECT_EQ(std::string(line.files[1].value), "r.json");
  EXPECT_NE(line.files[1].make, nullptr);
  // With no count refusal, filesBeforeRefusal ends as files.size(): 2 here, for /l= and /J=.
  EXPECT_EQ(line.filesBeforeRefusal, 2u);
}

// A value refused outranks one too many anywhere on the line, and a rule of
// the whole line comes after both kinds of value; the files before one too
// many are opened first, those after it never.
TEST(CommandLine, RefusalsKeepTheirOrder) {
  // 33 patterns, one more than kMaxExcludedNames (32), so the last one is refused. /D=a comes
  // before it and counts as 1 file; /J=b comes after it and is not counted. /H=yes still sets
  // valueRefusal.
  const std::vector<std::string> kPatterns(33, "/X=*");
  std::vector<std::string> tooManyThenBadValue = kPatterns;
  tooManyThenBadValue.insert(tooManyThenBadValue.begin(), {".", "/D=a"});
  tooManyThenBadValue.push_back("/H=yes");
  tooManyThenBadValue.push_back("/J=b");
  const struct {
    std::vector<std::string> args;
    std::string valueRefusal;
    std::string countRefusal;
    size_t filesBeforeRefusal;
  } cases[] = {
      {{".", "/R=copy", "/R=link", "/R=clone"}, "/R= takes clone or link.\n", "", 0},
      {{".", "/R=link", "/R=clone", "/O=biggest"},
       "/O= takes start, first, oldest, newest, shortest or longest.\n",
       "",
       0},
      {{".", "/R=link", "/R=clone"}, "Too many reclaim modes.\n", "", 0},
      {{".", "/D=x", "/R=link"}, "/R= and /D= exclude each other.\n", "", 1},
      {{".", "/D=x", "/L=y", "/d=z", "/J=w"}, "", "Too many delete lists.\n", 2},
      {{".", "/J=x", "/J=y"}, "", "Too many JSON reports.\n", 1},
      {tooManyThenBadValue, "/H= takes on or off.\n", "Too many patterns.\n", 1},
  };
  for (const auto& c : cases) {
    // Each case is named by its first argument after the start path.
    SCOPED_TRACE(c.args[1]);
    ReadLine read(c.args);
    EXPECT_EQ(Text(read.line.valueRefusal), c.valueRefusal);
    EXPECT_EQ(Text(read.line.countRefusal), c.countRefusal);
    EXPECT_EQ(read.line.filesBeforeRefusal, c.filesBeforeRefusal);
  }
}

TEST(CommandLine, TheHintsNameTheTablesOptions) {
  EXPECT_EQ(LooksLikeAnOption("/D"),
            "/D looks like the option /D= without its =; the options are /L=, /D=, /R=, /K=, "
            "/O=, /X=, /H= and /J= (see dupehunt --help).\n");
  EXPECT_EQ(LooksLikeAnOption("photos"), "");
  EXPECT_EQ(TildeHint('K', "~/a"),
            "The shell did not expand the ~ after /K=: give the whole path, as in /K=$HOME/a.\n");
  for (const char* form : {"/L=<dup_log>", "/D=<delete_list>", "/R=clone|link", "/K=<keep_dir>",
                           "/O=<order>", "/X=<pattern>", "/H=on|off", "/J=<json_report>"})
    EXPECT_NE(UsageText().find(std::string(" ") + form + " "), std::string::npos) << form;
}

}  // namespace
