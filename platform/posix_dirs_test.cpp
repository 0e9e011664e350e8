// Directories and the current directory.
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
// Directories.

std::map<std::string, DirEntry> ReadAll(FileHandle& handle) {
  std::map<std::string, DirEntry> entries;
  DirEntry entry;
  int rc;
  while ((rc = More(ThePlatform().DirNext(handle, &entry))) == 1) entries[entry.name] = entry;
  // Ending on 0 rather than a failure means the last read of the directory came back empty, not
  // with an error.
  EXPECT_EQ(0, rc);
  return entries;
}

TEST(PlatformDir, EntriesAreClassifiedWithoutFollowingLinks) {
  TempDir dir;
  WriteFile(dir / "file", "12345");
  WriteFile(dir / "empty", "");
  WriteFile(dir / ".hidden", "hidden");
  MakeDirs(dir / "sub");
  MakeDirs(dir / ".dotdir");
  ASSERT_EQ(0, link((dir / "file").c_str(), (dir / "hardlink").c_str()));
  ASSERT_EQ(0, symlink("file", (dir / "filelink").c_str()));
  ASSERT_EQ(0, symlink("sub", (dir / "dirlink").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (dir / "dangling").c_str()));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));

  FileIdentity identity;
  // The empty parent handle makes the path open from the current directory, and the path of a
  // TempDir is absolute in any case.
  FileHandle handle = Opened(ThePlatform().OpenDir(FileHandle(), dir.path().c_str(), &identity));
  ASSERT_TRUE(handle.IsOpen());
  struct stat st;
  ASSERT_EQ(0, stat(dir.path().c_str(), &st));
  // The identity comes from fstat on the opened handle, so it must match a stat of the same path.
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), identity.inode);
  EXPECT_EQ(static_cast<uint64_t>(st.st_dev), identity.device);

  std::map<std::string, DirEntry> entries = ReadAll(handle);
  (void)handle.Close();

  struct Expected {
    const char* name;
    EntryKind kind;
    uint64_t size;
    uint64_t links;
  };
  // Directories come back with size 0 and links 1 because DirNext resets those fields and returns
  // at DT_DIR without a stat. Links are kOther: their d_type is neither DT_REG nor DT_UNKNOWN, and
  // even after a stat with AT_SYMLINK_NOFOLLOW they show as links. "file" and "hardlink" have two
  // links from st_nlink.
  const Expected expected[] = {
      {".", EntryKind::kDirectory, 0, 1},    {"..", EntryKind::kDirectory, 0, 1},
      {"file", EntryKind::kFile, 5, 2},      {"hardlink", EntryKind::kFile, 5, 2},
      {"empty", EntryKind::kFile, 0, 1},     {".hidden", EntryKind::kFile, 6, 1},
      {"sub", EntryKind::kDirectory, 0, 1},  {".dotdir", EntryKind::kDirectory, 0, 1},
      {"filelink", EntryKind::kOther, 0, 1}, {"dirlink", EntryKind::kOther, 0, 1},
      {"dangling", EntryKind::kOther, 0, 1}, {"fifo", EntryKind::kOther, 0, 1},
  };
  // The count rules out entries the table does not name.
  EXPECT_EQ(sizeof expected / sizeof expected[0], entries.size());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    auto found = entries.find(e.name);
    ASSERT_NE(entries.end(), found);
    EXPECT_EQ(e.kind, found->second.kind);
    EXPECT_EQ(e.size, found->second.size);
    EXPECT_EQ(e.links, found->second.links);
    if (e.kind == EntryKind::kFile) {
      ASSERT_EQ(0, lstat((dir / e.name).c_str(), &st));
      EXPECT_EQ(static_cast<uint64_t>(st.st_ino), found->second.identity.inode);
      EXPECT_EQ(static_cast<uint64_t>(st.st_dev), found->second.identity.device);
    }
  }
  // Two names of one inode share device and inode, so a hard link is recognisable as the same
  // file.
  EXPECT_TRUE(entries["file"].identity == entries["hardlink"].identity);
}

TEST(PlatformDir, OpensBelowParentHandleAndNeverThroughLinks) {
  TempDir dir;
  WriteFile(dir / "a/b/inner", "x");
  ASSERT_EQ(0, symlink("a", (dir / "link").c_str()));

  FileHandle top = Opened(ThePlatform().OpenDir(FileHandle(), dir.path().c_str(), nullptr));
  ASSERT_TRUE(top.IsOpen());
  FileIdentity aId;
  FileHandle a = Opened(ThePlatform().OpenDir(top, "a", &aId));
  ASSERT_TRUE(a.IsOpen());
  FileHandle b = Opened(ThePlatform().OpenDir(a, "b", nullptr));
  ASSERT_TRUE(b.IsOpen());
  std::map<std::string, DirEntry> entries = ReadAll(b);
  // "." and ".." besides "inner".
  EXPECT_EQ(3u, entries.size());
  EXPECT_EQ(EntryKind::kFile, entries["inner"].kind);

  struct stat st;
  ASSERT_EQ(0, stat((dir / "a").c_str(), &st));
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), aId.inode);

  // O_NOFOLLOW refuses the link, O_DIRECTORY refuses the regular file "b/inner", and "missing" is
  // not there.
  EXPECT_EQ(-1, Number(ThePlatform().OpenDir(top, "link", nullptr)));
  EXPECT_EQ(-1, Number(ThePlatform().OpenDir(top, "missing", nullptr)));
  EXPECT_EQ(-1, Number(ThePlatform().OpenDir(a, "b/inner", nullptr)));
  EXPECT_EQ(-1, Number(ThePlatform().OpenDir(NoDirectory(), "a", nullptr)));
  (void)b.Close();
  (void)a.Close();
  (void)top.Close();
}

TEST(PlatformDir, EmptyDirectoryGivesDotEntriesOnly) {
  TempDir dir;
  FileHandle handle = Opened(ThePlatform().OpenDir(FileHandle(), dir.path().c_str(), nullptr));
  ASSERT_TRUE(handle.IsOpen());
  std::map<std::string, DirEntry> entries = ReadAll(handle);
  DirEntry entry;
  // Past the end, getdents64 gives 0 again and errno is cleared, so the end repeats rather than
  // turning into a failure.
  EXPECT_EQ(0, More(ThePlatform().DirNext(handle, &entry)));
  (void)handle.Close();
  EXPECT_EQ(2u, entries.size());
  EXPECT_EQ(1u, entries.count("."));
  EXPECT_EQ(1u, entries.count(".."));
}

// Entries come from the system a buffer at a time: a directory of many long
// names takes many reads, and each name comes once, between them too.
TEST(PlatformDir, ALargeDirectoryGivesEveryEntryOnceAcrossItsReads) {
  TempDir dir;
  // Each record is a 19-byte header plus 201 bytes of name with its terminator, rounded up to 224.
  // 2000 of them are 448,000 bytes, at least 14 fills of the 32768-byte buffer.
  const size_t files = 2000;  // names of 200 bytes: some 450 KB of entries
  for (size_t k = 0; k < files; k++) {
    std::string name = std::to_string(k);
    // Padding with 'n' keeps the names distinct while stoul still reads the number back from the
    // leading digits.
    name.resize(200, 'n');
    WriteFile(dir / name, std::to_string(k));
  }
  FileHandle handle = Opened(ThePlatform().OpenDir(FileHandle(), dir.path().c_str(), nullptr));
  ASSERT_TRUE(handle.IsOpen());
  std::map<std::string, int> seen;
  DirEntry entry;
  int rc;
  while ((rc = More(ThePlatform().DirNext(handle, &entry))) == 1) {
    ++seen[entry.name];
    if (entry.name == "." || entry.name == "..") continue;
    EXPECT_EQ(EntryKind::kFile, entry.kind) << entry.name;
    // Each file holds its own number as text, so its size is the digit count, e.g. 3 bytes for
    // file 123.
    EXPECT_EQ(std::to_string(std::stoul(entry.name)).size(), entry.size) << entry.name;
  }
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0, More(ThePlatform().DirNext(handle, &entry)));  // the end stays the end
  (void)handle.Close();
  // Two more for "." and "..".
  EXPECT_EQ(files + 2, seen.size());
  for (const auto& name : seen) EXPECT_EQ(1, name.second) << name.first;
}

TEST(PlatformDir, CurrentDirIsSavedAndRestored) {
  TempDir dir;
  MakeDirs(dir / "x");
  FileHandle saved = Opened(ThePlatform().SaveCurrentDir());
  ASSERT_TRUE(saved.IsOpen());
  std::string before;
  ASSERT_TRUE(CurrentDirInto(&before));

  ASSERT_EQ(0, Code(ThePlatform().ChangeDir((dir / "x").c_str())));
  std::string inside;
  ASSERT_TRUE(CurrentDirInto(&inside));
  // This holds only while the TempDir path contains no symbolic links, since getcwd gives the
  // physical path.
  EXPECT_EQ(dir / "x", inside);
  // Relative to x, where nothing of that name exists.
  EXPECT_EQ(-1, Code(ThePlatform().ChangeDir("missing")));

  EXPECT_EQ(0, Code(ThePlatform().RestoreCurrentDir(saved)));
  (void)saved.Close();
  std::string after;
  ASSERT_TRUE(CurrentDirInto(&after));
  EXPECT_EQ(before, after);
}

TEST(PlatformDir, CurrentDirLongerThanPathMax) {
  TempDir dir;
  FileHandle saved = Opened(ThePlatform().SaveCurrentDir());
  ASSERT_TRUE(saved.IsOpen());
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  const std::string component(200, 'd');
  std::string expected = dir.path();
  int depth = 0;
  // Every step goes by a relative name, because a full path this long could not be passed to mkdir
  // or chdir. Each step adds 201 bytes, so with a PATH_MAX of 4096 the loop goes some 40 levels
  // deep.
  while (expected.size() <= 2 * PATH_MAX) {
    ASSERT_EQ(0, mkdir(component.c_str(), 0755));
    ASSERT_EQ(0, chdir(component.c_str()));
    expected += "/" + component;
    ++depth;
  }
  std::string path;
  // The path is over twice PATH_MAX, so a buffer of PATH_MAX alone cannot hold it.
  EXPECT_TRUE(CurrentDirInto(&path));
  EXPECT_EQ(expected, path);

  // Saved handles work where the path is too long to name.
  FileHandle deep = Opened(ThePlatform().SaveCurrentDir());
  EXPECT_TRUE(deep.IsOpen());
  ASSERT_EQ(0, Code(ThePlatform().RestoreCurrentDir(saved)));
  // fchdir on the saved handle reaches the deep directory without naming its path.
  EXPECT_EQ(0, Code(ThePlatform().RestoreCurrentDir(deep)));
  (void)deep.Close();

  // The tree is too deep for path-based removal: take it down step by step.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(0, chdir(".."));
    // Each pass removes the directory just left, the deepest one first.
    ASSERT_EQ(0, rmdir(component.c_str()));
  }
  EXPECT_EQ(0, Code(ThePlatform().RestoreCurrentDir(saved)));
  (void)saved.Close();
}

TEST(PlatformDir, ChainClimbsFromTheCurrentDirToTheRoot) {
  TempDir dir;
  MakeDirs(dir / "x");
  FileHandle saved = Opened(ThePlatform().SaveCurrentDir());
  ASSERT_TRUE(saved.IsOpen());
  ASSERT_EQ(0, chdir((dir / "x").c_str()));
  std::string physical;
  ASSERT_TRUE(CurrentDirInto(&physical));
  std::vector<FileIdentity> expected;
  // Each pass drops the last component, e.g. "/t/d/x" to "/t/d", "/t" and then "/" when the only
  // slash is the first.
  for (std::string path = physical;;) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    // The order matches IdentityOf: device, then inode.
    expected.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    if (path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  const Result<DirChain> chain = ThePlatform().CurrentDirChain();
  ASSERT_TRUE(chain.ok()) << chain.status().message();
  // Set only when ".." of a directory turns out to be that directory itself. The root is entered
  // once, since the climb stops before it is added a second time.
  EXPECT_TRUE(chain->reachesRoot);
  EXPECT_TRUE(chain->identities == expected);

  EXPECT_EQ(0, Code(ThePlatform().RestoreCurrentDir(saved)));
}

TEST(PlatformDir, HasNoDrives) {
  EXPECT_EQ(0, ThePlatform().CurrentDrive());
  // ChangeDrive fails with EINVAL for any drive, and the current drive is always 0.
  EXPECT_EQ(-1, Code(ThePlatform().ChangeDrive(3)));
}

}  // namespace
