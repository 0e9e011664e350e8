// Deleting the names a delete list holds, and plain deletes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/platform_test_support.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testing/test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Deleting listed files.

TEST(PlatformDelete, ListedDeleteRefusesDirectoriesAndReadOnlyFiles) {
  // Eight names are made beside each other, one of each kind the last step can meet: regular,
  // without any write bit, group-writable only, directory, symbolic link to a file, symbolic link
  // to a directory, and a FIFO.
  TempDir dir;
  WriteFile(dir / "regular", "r");
  WriteFile(dir / "readonly", "r");
  ASSERT_EQ(0, chmod((dir / "readonly").c_str(), 0444));
  WriteFile(dir / "groupwritable", "g");
  ASSERT_EQ(0, chmod((dir / "groupwritable").c_str(), 0464));
  MakeDirs(dir / "directory");
  WriteFile(dir / "target", "stays");
  ASSERT_EQ(0, symlink((dir / "target").c_str(), (dir / "link").c_str()));
  ASSERT_EQ(0, symlink((dir / "directory").c_str(), (dir / "dirlink").c_str()));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));

  struct Case {
    const char* name;
    int result;
    bool remains;
  };
  // Only a regular file with no write bit at all is refused as read-only, so mode 0464 counts as
  // writable. The FIFO is no regular file and skips that check. The missing name fails at fstatat
  // and so also does not remain.
  const Case cases[] = {
      {"regular", 0, false},   {"readonly", -1, true}, {"groupwritable", 0, false},
      {"directory", -1, true}, {"missing", -1, false}, {"link", 0, false},
      {"dirlink", 0, false},   {"fifo", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, Code(ThePlatform().DeleteListed((dir / c.name).c_str())));
    EXPECT_EQ(c.remains, FileExists(dir / c.name));
  }
  // Both links are the last name, looked at without following and unlinked themselves, so their
  // targets are untouched.
  EXPECT_EQ("stays", ReadFile(dir / "target"));
  EXPECT_TRUE(S_ISDIR(ModeOf(dir / "directory")));
}

// The uid of "another user" in tests that need one: nobody.
constexpr uid_t kOtherUser = 65534;

// Each case gets a fresh tree, since a successful case removes sub/f, top or the victim that later
// cases rely on.
TEST(PlatformDelete, ListedDeleteWalksDirectoriesAndFollowsOnlyTrustedLinks) {
  // Own links (the caller's) are followed like directories; another user's
  // link on the way refuses the name, whatever the chain around it.
  struct Case {
    const char* path;  // below the fixture's directory
    int result;
    const char* gone;  // what the call removed, if anything
    const char* kept;  // what it must not have touched, if anything
    bool otherUser;    // needs links that belong to another user (root only)
  };
  // Traces: rel/../top follows rel to sub, then goes up with ".." and removes top. sub/ and sub/f/
  // end in a separator and fail with EISDIR. sub/.. ends on a directory. top/f and tofile/f meet a
  // regular file mid-walk (ENOTDIR). loop/f follows loop into itself until the count of links
  // followed passes the limit (ELOOP).
  const Case cases[] = {
      {"sub/f", 0, "sub/f", "sub", false},
      {"/sub///f", 0, "sub/f", "", false},
      {"./sub/./f", 0, "sub/f", "", false},
      {"sub/deeper/../f", 0, "sub/f", "", false},
      {"sub/", -1, "", "sub", false},
      {"sub/..", -1, "", "sub", false},
      {"sub/f/", -1, "", "sub/f", false},
      {"top/f", -1, "", "top", false},
      {"rel/f", 0, "sub/f", "rel", false},
      {"chain/f", 0, "sub/f", "chain", false},
      {"abs/victim", 0, "elsewhere/victim", "abs", false},
      {"sub/out/victim", 0, "elsewhere/victim", "sub/out", false},
      {"rel/../top", 0, "top", "rel", false},
      {"loop/f", -1, "", "loop", false},
      {"dangling/f", -1, "", "dangling", false},
      {"tofile/f", -1, "", "top", false},
      {"theirs/victim", -1, "", "elsewhere/victim", true},
      {"mine-to-theirs/victim", -1, "", "elsewhere/victim", true},
      {"theirs-to-mine/victim", -1, "", "elsewhere/victim", true},
      {"sub/theirs-up/top", -1, "", "top", true},
      {"theirs", 0, "theirs", "elsewhere/victim", true},
  };
  // lchown to another uid needs root, so those cases are skipped rather than failed for other
  // users.
  const bool root = geteuid() == 0;
  if (!root) std::printf("cases with another user's links skipped: they need root (lchown)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.otherUser && !root) continue;
    TempDir dir;
    MakeDirs(dir / "sub/deeper");
    WriteFile(dir / "sub/f", "f");
    WriteFile(dir / "top", "t");
    WriteFile(dir / "elsewhere/victim", "v");
    const struct {
      const char* target;
      const char* name;
      bool theirs;
    } links[] = {
        {"sub", "rel", false},
        {"rel", "chain", false},
        {"../elsewhere", "sub/out", false},
        {"loop", "loop", false},
        {"nowhere", "dangling", false},
        {"top", "tofile", false},
        {"elsewhere", "abs", false},  // made absolute below
        {"elsewhere", "theirs", true},
        {"theirs", "mine-to-theirs", false},
        {"abs", "theirs-to-mine", true},
        {"..", "sub/theirs-up", true},
    };
    for (const auto& link : links) {
      const std::string target =
          std::string(link.name) == "abs" ? dir / link.target : std::string(link.target);
      ASSERT_EQ(0, symlink(target.c_str(), (dir / link.name).c_str())) << link.name;
      // lchown changes the owner of the link itself, which is what the walk checks, not the owner
      // of its target.
      if (link.theirs && root) {
        ASSERT_EQ(0, lchown((dir / link.name).c_str(), kOtherUser, kOtherUser)) << link.name;
      }
    }
    // The joined path doubles the separator for "/sub///f", which exercises the skipping of
    // repeated slashes.
    EXPECT_EQ(c.result, Code(ThePlatform().DeleteListed((dir.path() + "/" + c.path).c_str())));
    if (*c.gone) {
      EXPECT_FALSE(FileExists(dir / c.gone));
    }
    if (*c.kept) {
      EXPECT_TRUE(FileExists(dir / c.kept));
    }
  }
}

// FileDeleteListed leaves ENOENT for a missing name or directory and sets ENOTDIR itself when a
// regular file is met mid-walk. The read-only refusal instead sets a reason of its own, which
// becomes the message in place of the errno text.
TEST(PlatformDelete, ListedDeleteSaysWhatBecameOfTheName) {
  TempDir dir;
  WriteFile(dir / "top", "t");
  WriteFile(dir / "readonly", "r");
  ASSERT_EQ(0, chmod((dir / "readonly").c_str(), 0444));
  MakeDirs(dir / "directory");
  struct Case {
    const char* path;
    StatusKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"missing", StatusKind::kNotFound, "No such file or directory"},
      {"missing/f", StatusKind::kNotFound, "No such file or directory"},
      {"top/f", StatusKind::kNotFound, "Not a directory"},
      {"readonly", StatusKind::kFailed, "it is read-only"},
      {"directory", StatusKind::kFailed, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Status deleted = ThePlatform().DeleteListed((dir / c.path).c_str());
    EXPECT_EQ(deleted.kind(), c.kind);
    EXPECT_EQ(deleted.message(), c.message);
  }
  EXPECT_TRUE(FileExists(dir / "readonly"));
}

TEST(PlatformDelete, ListedDeleteTakesNoStepOthersCouldHavePrepared) {
  // UnsafeStep judges each step by the owner and mode bits of the directories involved, so the
  // tree needs entries owned by someone else.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: other users' directories are made with chown";
  struct Case {
    const char* path;  // below the fixture's directory
    bool refused;      // kUnsafe, the file kept; else deleted
  };
  const Case cases[] = {
      // Another user's directory: only his own entries are entered.
      {"theirs/roots/f", true},
      {"theirs/rootlink/f", true},
      {"theirs/own/f", false},
      {"theirs/own/roots/f", true},
      // Going up is no step into an entry someone put there.
      {"theirs/own/../../top", false},
      // Writable by group or others without the sticky bit: nothing is entered.
      {"public/d/f", true},
      {"group/d/f", true},
      // Sticky: only an entry's owner (and root, and the directory's) renames it.
      {"sticky/d/f", false},
      {"sticky/theirs/f", false},
      {"sticky/theirs/roots/f", true},
      {"mine/f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    // The fixture's directory is set to be writable by its owner only, so that the first step
    // below it is never the refused one.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const char* const files[] = {
        "top",        "theirs/roots/f", "elsewhere/f", "theirs/own/f",    "theirs/own/roots/f",
        "public/d/f", "group/d/f",      "sticky/d/f",  "sticky/theirs/f", "sticky/theirs/roots/f",
        "mine/f"};
    for (const char* file : files) WriteFile(dir / file, file);
    // The test runs as root, so rootlink is root's link, inside a directory another user owns.
    ASSERT_EQ(0, symlink((dir / "elsewhere").c_str(), (dir / "theirs/rootlink").c_str()));
    // Only these three directories change owner. The entries inside them stay root's, which gives
    // the "roots" and "rootlink" steps.
    for (const char* theirs : {"theirs", "theirs/own", "sticky/theirs"})
      ASSERT_EQ(0, chown((dir / theirs).c_str(), kOtherUser, kOtherUser)) << theirs;
    ASSERT_EQ(0, chmod((dir / "public").c_str(), 0777));
    ASSERT_EQ(0, chmod((dir / "group").c_str(), 0775));
    ASSERT_EQ(0, chmod((dir / "sticky").c_str(), 01777));
    // kUnsafe is the case where Refuse ran. A plain errno failure would give another kind and show
    // up as a mismatch here.
    const Status deleted = ThePlatform().DeleteListed((dir.path() + "/" + c.path).c_str());
    EXPECT_EQ(deleted.kind(), c.refused ? StatusKind::kUnsafe : StatusKind::kOk)
        << deleted.message();
    EXPECT_EQ(FileExists(dir / c.path), c.refused);
    // The target of rootlink must survive whether or not the link was refused.
    EXPECT_TRUE(FileExists(dir / "elsewhere/f"));
  }
}

TEST(PlatformDelete, ListedDeleteRefusesNamesTooLongForTheWalk) {
  TempDir dir;
  WriteFile(dir / "f", "f");
  // The over-long component would, if it existed, be undone by "/../f" and name f. It is refused
  // before any open.
  const std::string longName = dir.path() + "/" + std::string(NAME_MAX + 1, 'x') + "/../f";
  std::string longPath = dir.path();
  while (longPath.size() < PATH_MAX) longPath += "/.";
  longPath += "/f";
  for (const std::string& path : {std::string(), longName, longPath}) {
    SCOPED_TRACE(path.size());
    EXPECT_EQ(-1, Code(ThePlatform().DeleteListed(path.c_str())));
  }
  // The file surviving shows that all three paths failed before any unlink.
  EXPECT_TRUE(FileExists(dir / "f"));
}

TEST(PlatformDelete, DeleteRemovesFilesButNotDirectories) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  MakeDirs(dir / "d");
  // Deleting the same name a second time fails once it is gone, and a directory is refused and
  // left in place.
  EXPECT_EQ(0, Code(ThePlatform().Delete((dir / "f").c_str())));
  EXPECT_FALSE(FileExists(dir / "f"));
  EXPECT_EQ(-1, Code(ThePlatform().Delete((dir / "f").c_str())));
  EXPECT_EQ(-1, Code(ThePlatform().Delete((dir / "d").c_str())));
  EXPECT_TRUE(FileExists(dir / "d"));
}

}  // namespace
