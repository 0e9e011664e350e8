// The file table and the walk, driven directly on real trees.
#include "dupehunt/scan/file_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "dupehunt/run/progress.h"
#include "dupehunt/run/run.h"
#include "dupehunt/scan/temp_file.h"
#include "dupehunt/scan/walk.h"
#include "library/reporter.h"
#include "platform/console.h"
#include "testing/other_user.h"
#include "testing/test_support.h"

namespace {

// The walks' warnings go to the console, where the tests read them.
ConsoleReporter Warnings;

constexpr uint32_t kTestCapacity = 1000;

// Removes a tree with descriptor-relative calls, so that paths longer than
// the platform's limit go too.
void RemoveTreeAt(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    unlinkat(parent, name, 0);
    return;
  }
  DIR* dir = fdopendir(fd);
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  }
  for (const std::string& child : names) RemoveTreeAt(dirfd(dir), child.c_str());
  closedir(dir);
  unlinkat(parent, name, AT_REMOVEDIR);
}

// True when name is dir + "/~ZORB" + a number without leading zeros.
bool IsTempName(const std::string& name, const std::string& dir) {
  const std::string prefix = dir + "/~ZORB";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string number = name.substr(prefix.size());
  return !number.empty() && number[0] != '0' &&
         number.find_first_not_of("0123456789") == std::string::npos;
}

// The table and the progress of the fixture's run, for the helpers below.
FileTable* Table = nullptr;
RunProgress* Progress = nullptr;

std::string RecordPath(uint32_t index) {
  std::string path;
  FileIdentity identity;
  EXPECT_TRUE(Table->ReadRecord(index, &path, &identity).ok()) << "record " << index;
  return path;
}

DirEntry MakeEntry(const std::string& name, uint64_t size, uint64_t device, uint64_t inode) {
  DirEntry entry;
  entry.name = name;
  entry.kind = EntryKind::kFile;
  entry.size = size;
  entry.identity.device = device;
  entry.identity.inode = inode;
  return entry;
}

// A fresh table over a temporary file in its own directory, and a tree
// directory to walk; the current directory is put back afterwards.
class FileTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(Dir / "tmp");
    MakeDirs(Tree());
    Result<FileHandle> made = System->CreateTemp((Dir / "tmp").c_str(), kTempFilePrefix, &TempName);
    ASSERT_TRUE(made.ok());
    TempHandle = made.Take();
    NewRun();
    Result<FileHandle> saved = System->SaveCurrentDir();
    if (saved.ok()) SavedDir = saved.Take();
  }

  void TearDown() override {
    (void)System->RestoreCurrentDir(SavedDir);
    (void)SavedDir.Close();
    Table = nullptr;
    Progress = nullptr;
    OwnTable.reset();
    OwnProgress.reset();
    (void)TempHandle.Close();
  }

  // A fresh table of capacity and progress, as at the start of a run,
  // writing to the test's temporary file.
  void NewRun(uint32_t capacity = kTestCapacity, uint32_t initialFiles = kInitialFiles) {
    Table = nullptr;
    OwnTable = std::make_unique<FileTable>(*System, capacity, initialFiles);
    OwnProgress = std::make_unique<RunProgress>();
    ASSERT_TRUE(OwnTable->Allocate().ok());
    OwnTable->UseTempHandle(TempHandle);
    Table = OwnTable.get();
    Progress = OwnProgress.get();
  }

  std::string Tree() const { return Dir / "tree"; }

  // Walks each start path in turn as one run does.
  void Scan(const std::vector<std::string>& startPaths) {
    for (const std::string& start : startPaths) {
      Result<FileHandle> saved = System->SaveCurrentDir();
      ASSERT_TRUE(System->ChangeDir(start.c_str()).ok()) << start;
      static_cast<void>(ScanDirectory(Table, WalkOptions(), Progress, &Warnings));
      if (saved.ok()) (void)System->RestoreCurrentDir(*saved);
    }
  }

  // Every recorded path with its size.
  std::map<std::string, uint64_t> Recorded() {
    std::map<std::string, uint64_t> files;
    for (uint32_t i = 0; i < Table->Count(); ++i) {
      std::string path = RecordPath(i);
      EXPECT_EQ(files.count(path), 0u) << path << " recorded twice";
      files[path] = Table->Size(i);
    }
    return files;
  }

  TempDir Dir;
  std::string TempName;
  const std::unique_ptr<Platform> System = NewSystemPlatform();
  FileHandle TempHandle;
  FileHandle SavedDir;
  std::unique_ptr<FileTable> OwnTable;
  std::unique_ptr<RunProgress> OwnProgress;
};

TEST_F(FileTableTest, RecordsRoundTripWithLongPathsAndLargeSizes) {
  const std::string dir300 = "/" + std::string(299, 'd');
  const std::string dir5000 = "/" + std::string(4999, 'e');
  struct Case {
    std::string dir;
    std::string name;
    uint64_t size;
    std::string path;
  } cases[] = {
      {"/", "in-root", 0, "/in-root"},
      {"/home/user", "notes.txt", 1, "/home/user/notes.txt"},
      {"/home/user/", "trailing", 4294967295ull, "/home/user/trailing"},
      {"/data", "five-gib", 5ull << 30, "/data/five-gib"},
      {"/data", "largest", UINT64_MAX, "/data/largest"},
      {"/data", "bytes \xe9\x01 end", 7, "/data/bytes \xe9\x01 end"},
      {dir300, "f", 300, dir300 + "/f"},
      {dir5000, "g", 5000, dir5000 + "/g"},
  };
  // Times as the walk gives them: before 1970 and far after 2038 too.
  const auto timesOf = [](uint32_t i) {
    FileTimes times;
    times.modifiedSeconds = i % 2 == 0 ? -86400 * static_cast<int64_t>(i) : (1ll << 40) + i;
    times.modifiedNanoseconds = 999999999u - i;
    times.changedSeconds = 1700000000 + i;
    times.changedNanoseconds = i;
    return times;
  };
  uint64_t inode = 1;
  for (const Case& c : cases) {
    DirEntry entry = MakeEntry(c.name, c.size, 0x0102030405060708ull, inode);
    entry.times = timesOf(static_cast<uint32_t>(inode++ - 1));
    ASSERT_TRUE(Table->Add(c.dir.c_str(), entry).ok());
  }
  ASSERT_EQ(Table->Count(), std::size(cases));

  // Read back while the records are still buffered, then from the file.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "buffered" : "flushed");
    for (uint32_t i = 0; i < Table->Count(); ++i) {
      std::string path;
      FileIdentity identity;
      FileTimes times;
      ASSERT_TRUE(Table->ReadRecord(i, &path, &identity, &times).ok()) << i;
      EXPECT_EQ(path, cases[i].path);
      EXPECT_EQ(path.size(), cases[i].path.size());
      EXPECT_EQ(Table->Size(i), cases[i].size);
      EXPECT_EQ(identity.device, 0x0102030405060708ull);
      EXPECT_EQ(identity.inode, i + 1);
      EXPECT_TRUE(times == timesOf(i)) << i;
      RecordWindow window;
      ASSERT_TRUE(Table->ReadRecord(i, &window, &path, &identity, &times).ok()) << i;
      EXPECT_EQ(path, cases[i].path);
      EXPECT_TRUE(times == timesOf(i)) << i;
    }
    ASSERT_TRUE(Table->Flush().ok());
  }

  // On disk: device and inode, the seconds of the modification and the
  // status-change time, their nanoseconds, all little-endian; the path, a
  // NUL; nothing else.
  std::string bytes = ReadFile(TempName);
  EXPECT_EQ(bytes.substr(0, 49), std::string("\x08\x07\x06\x05\x04\x03\x02\x01"
                                             "\x01\x00\x00\x00\x00\x00\x00\x00"
                                             "\x00\x00\x00\x00\x00\x00\x00\x00"
                                             "\x00\xf1\x53\x65\x00\x00\x00\x00"
                                             "\xff\xc9\x9a\x3b"
                                             "\x00\x00\x00\x00"
                                             "/in-root\0",
                                             49));
  size_t expectedSize = 0;
  for (const Case& c : cases) expectedSize += 40 + c.path.size() + 1;
  EXPECT_EQ(bytes.size(), expectedSize);
}

TEST_F(FileTableTest, ReadRecordRefusesMissingAndCutRecords) {
  static_cast<void>(Table->Add("/a", MakeEntry("one", 1, 1, 1)));
  static_cast<void>(Table->Add("/a", MakeEntry("two", 2, 1, 2)));
  ASSERT_TRUE(Table->Flush().ok());
  std::string path;
  FileIdentity identity;
  EXPECT_FALSE(Table->ReadRecord(2, &path, &identity).ok());
  // Cut the last record's NUL off: it no longer reads back whole.
  ASSERT_EQ(truncate(TempName.c_str(), 40 + 7 + 40 + 6), 0);
  EXPECT_TRUE(Table->ReadRecord(0, &path, &identity).ok());
  EXPECT_EQ(path, "/a/one");
  EXPECT_FALSE(Table->ReadRecord(1, &path, &identity).ok());
}

TEST_F(FileTableTest, WindowedReadsGiveEveryRecordWhateverTheOrder) {
  // Records shorter than the window, one longer than it, and the last one,
  // which the window never holds whole.
  const std::vector<std::string> dirs = {
      "/s", "/" + std::string(40000, 'l'), "/t", "/" + std::string(30000, 'm'), "/u", "/v"};
  for (size_t i = 0; i < dirs.size(); ++i)
    static_cast<void>(
        Table->Add(dirs[i].c_str(), MakeEntry("f" + std::to_string(i), i, 7, 100 + i)));
  ASSERT_TRUE(Table->Flush().ok());
  const std::vector<uint32_t> orders[] = {
      {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 0, 4, 1, 5, 3}};
  for (const std::vector<uint32_t>& order : orders) {
    RecordWindow window;
    for (uint32_t i : order) {
      SCOPED_TRACE(i);
      std::string path;
      FileIdentity identity;
      ASSERT_TRUE(Table->ReadRecord(i, &window, &path, &identity).ok());
      EXPECT_EQ(path, dirs[i] + "/f" + std::to_string(i));
      EXPECT_EQ(identity.device, 7u);
      EXPECT_EQ(identity.inode, 100u + i);
    }
  }
  // Past the end, and a record cut short in the file: refused.
  std::string path;
  FileIdentity identity;
  RecordWindow window;
  EXPECT_FALSE(Table->ReadRecord(6, &window, &path, &identity).ok());
  ASSERT_EQ(truncate(TempName.c_str(), 40 + 5), 0);
  EXPECT_FALSE(Table->ReadRecord(0, &window, &path, &identity).ok());
}

TEST_F(FileTableTest, FailedWriteStopsTheTableAndTheWalk) {
  WriteFile(Tree() + "/f", "x");
  // A handle open for reading only: every write to it fails.
  (void)TempHandle.Close();
  Result<FileHandle> reopened = System->OpenRead(TempName.c_str());
  ASSERT_TRUE(reopened.ok());
  TempHandle = reopened.Take();
  Table->UseTempHandle(TempHandle);

  // Records of 4 KiB each overflow the write buffer within a few hundred.
  const std::string dir = "/" + std::string(4000, 'w');
  uint32_t added = 0;
  Status status;
  while (status.ok() && added < kTestCapacity) {
    status = Table->Add(dir.c_str(), MakeEntry("f", 1, 1, added));
    ++added;
  }
  ASSERT_TRUE(status.Is(StatusKind::kFailed));
  const uint32_t count = Table->Count();
  EXPECT_LT(count, added);
  EXPECT_FALSE(Table->Flush().ok());
  static_cast<void>(Table->Add("/a", MakeEntry("late", 1, 1, 1)));
  Scan({Tree()});
  EXPECT_EQ(Table->Count(), count);
}

// A full table stops taking files and says so; the run ends the program
// (RunScanTest), not the table.
// The view each file was added with comes back by its index, in runs as a
// depth-first walk leaves them (into an overlay and out again), with none
// kept while every file is of view 0.
TEST_F(FileTableTest, EachFileKeepsTheViewItWasAddedWith) {
  NewRun(16);
  const uint32_t views[] = {0, 0, 2, 2, 2, 0, 1, 1, 2, 0};
  for (uint32_t i = 0; i < 10; ++i) {
    const DirEntry entry = MakeEntry("f" + std::to_string(i), 1, 1, i + 1);
    ASSERT_TRUE(Table->Add("/d", entry, false, views[i]).ok());
  }
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(Table->View(i), views[i]) << i;
  NewRun(4);
  ASSERT_TRUE(Table->Add("/d", MakeEntry("g", 1, 1, 1)).ok());
  EXPECT_EQ(Table->View(0), 0u);
}

// A file comes back as the search and the outputs take it, with or without
// a window: the walk's entry (a name in a directory) as a whole path, with
// its identity, times, size, protected bit and view.
TEST_F(FileTableTest, AFileComesBackWholeAsOneRecordedFile) {
  NewRun(16);
  for (uint32_t i = 0; i < 4; ++i) {
    DirEntry entry = MakeEntry("f" + std::to_string(i), 100 + i, 7, 50 + i);
    entry.times.modifiedSeconds = 1000 + i;
    entry.times.modifiedNanoseconds = 5 + i;
    entry.times.changedSeconds = 2000 + i;
    ASSERT_TRUE(Table->Add("/d", entry, i % 2 == 1, i / 2).ok());
  }
  RecordWindow window;
  for (RecordWindow* through : {static_cast<RecordWindow*>(nullptr), &window}) {
    for (uint32_t i = 0; i < 4; ++i) {
      RecordedFile file;
      ASSERT_TRUE(Table->ReadFile(i, through, &file).ok()) << i;
      EXPECT_EQ(file.path, "/d/f" + std::to_string(i));
      EXPECT_EQ(file.identity, (FileIdentity{7, 50 + i}));
      EXPECT_EQ(file.size, 100 + i);
      EXPECT_EQ(file.times.modifiedSeconds, 1000 + i);
      EXPECT_EQ(file.times.modifiedNanoseconds, 5 + i);
      EXPECT_EQ(file.times.changedSeconds, 2000 + i);
      EXPECT_EQ(file.protectedCopy, i % 2 == 1);
      EXPECT_EQ(file.view, i / 2);
    }
    RecordedFile none;
    EXPECT_FALSE(Table->ReadFile(4, through, &none).ok());
  }
}

TEST_F(FileTableTest, FullTableStopsAfterWritingTheRecord) {
  NewRun(3);
  Status status;
  for (int i = 0; i < 5; ++i)
    status = Table->Add("/d", MakeEntry("f" + std::to_string(i), 1, 1, i));
  EXPECT_TRUE(status.Is(StatusKind::kFull));
  EXPECT_EQ(Table->Count(), 3u);
  // Three records fill the table; the fourth is written before it stops.
  EXPECT_EQ(ReadFile(TempName).size(), 4u * (40 + 5 + 1));
}

// The table starts with room for a few files and grows as they come: every
// file keeps its size, record and protected bit across the growths, the
// records of many blocks and long ones among them; it is full only at its
// most files.
TEST_F(FileTableTest, TableGrowsFromASmallRoomAndKeepsEveryFile) {
  constexpr uint32_t kFiles = 3000;
  NewRun(kFiles, 3);
  const auto dirOf = [](uint32_t i) {
    return "/d" + std::string(i % 97 == 0 ? 3000 + i : i % 13, 'x');
  };
  const auto nameOf = [](uint32_t i) { return "f" + std::to_string(i); };
  const auto sizeOf = [](uint32_t i) { return i % 5 == 0 ? 0 : (uint64_t{i} << 33) + i; };
  for (uint32_t i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(
        Table->Add(dirOf(i).c_str(), MakeEntry(nameOf(i), sizeOf(i), 1, i), i % 3 == 1).ok())
        << i;
  }
  ASSERT_EQ(Table->Count(), kFiles);
  ASSERT_TRUE(Table->Flush().ok());

  RecordWindow window;
  for (uint32_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Table->Size(i), sizeOf(i));
    EXPECT_EQ(Table->Protected(i), i % 3 == 1);
    std::string path;
    FileIdentity identity;
    ASSERT_TRUE(Table->ReadRecord(i, &window, &path, &identity).ok());
    EXPECT_EQ(path, dirOf(i) + "/" + nameOf(i));
    EXPECT_EQ(identity.inode, i);
  }
  const Status full = Table->Add("/d", MakeEntry("over", 1, 1, kFiles));
  EXPECT_TRUE(full.Is(StatusKind::kFull));
  EXPECT_EQ(full.message(), "Recorded: 3000 file(s)\n");
  EXPECT_EQ(Table->Count(), kFiles);
}

TEST_F(FileTableTest, WalkRecordsRegularFilesAndSkipsDotDirectories) {
  const std::string t = Tree();
  WriteFile(t + "/plain", "abc");
  WriteFile(t + "/.dotfile", "d");
  WriteFile(t + "/empty", "");
  WriteFile(t + "/sub/inner", "12345");
  WriteFile(t + "/sub/deeper/bottom", "xy");
  WriteFile(t + "/.git/config", "skipped");
  WriteFile(t + "/sub/.cache/deep/skipped", "skipped");
  ASSERT_EQ(symlink("plain", (t + "/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink(".", (t + "/sub/loop").c_str()), 0);
  ASSERT_EQ(symlink(t.c_str(), (t + "/sub/deeper/up").c_str()), 0);
  ASSERT_EQ(symlink("missing", (t + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0600), 0);

  Scan({t});
  std::map<std::string, uint64_t> expected = {
      {t + "/plain", 3},     {t + "/.dotfile", 1},          {t + "/empty", 0},
      {t + "/sub/inner", 5}, {t + "/sub/deeper/bottom", 2},
  };
  EXPECT_EQ(Recorded(), expected);
  EXPECT_EQ(Progress->Directories(), 3u);  // tree, sub, deeper
  EXPECT_FALSE(Progress->Aborted());

  // A record's identity is the file's own device and inode, its times the
  // file's own to the nanosecond.
  struct stat st;
  ASSERT_EQ(stat((t + "/plain").c_str(), &st), 0);
  for (uint32_t i = 0; i < Table->Count(); ++i) {
    std::string path;
    FileIdentity identity;
    FileTimes times;
    ASSERT_TRUE(Table->ReadRecord(i, &path, &identity, &times).ok());
    if (path != t + "/plain") continue;
    EXPECT_EQ(identity.device, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(identity.inode, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(times.modifiedSeconds, st.st_mtim.tv_sec);
    EXPECT_EQ(times.modifiedNanoseconds, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    EXPECT_EQ(times.changedSeconds, st.st_ctim.tv_sec);
    EXPECT_EQ(times.changedNanoseconds, static_cast<uint32_t>(st.st_ctim.tv_nsec));
  }
}

TEST_F(FileTableTest, WalkKeepsPathsLongerThanThePlatformLimit) {
  // 24 levels of 200-character names: deeper than PATH_MAX allows to name.
  const std::string level(200, 'n');
  std::string expected = Tree();
  int fd = open(Tree().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    expected += "/" + level;
  }
  int file = openat(fd, "deepest", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "1234", 4), 4);
  close(file);
  close(fd);
  WriteFile(Tree() + "/" + std::string(250, 's') + "/" + std::string(100, 'f'), "x");
  expected += "/deepest";

  Scan({Tree()});
  ASSERT_TRUE(Table->Flush().ok());
  std::map<std::string, uint64_t> files = Recorded();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_GT(expected.size(), 4096u);
  EXPECT_EQ(files.count(expected), 1u);
  EXPECT_EQ(files[expected], 4u);
  EXPECT_EQ(files.count(Tree() + "/" + std::string(250, 's') + "/" + std::string(100, 'f')), 1u);

  int tree = open(Tree().c_str(), O_RDONLY | O_DIRECTORY);
  RemoveTreeAt(tree, level.c_str());
  close(tree);
}

TEST_F(FileTableTest, SparseFileOfFiveGibKeepsItsSize) {
  const std::string path = Tree() + "/sparse";
  WriteFile(path, "");
  ASSERT_EQ(truncate(path.c_str(), 5ll << 30), 0);
  Scan({Tree()});
  ASSERT_EQ(Table->Count(), 1u);
  EXPECT_EQ(Table->Size(0), 5ull << 30);
}

TEST_F(FileTableTest, HardLinkedFileIsRecordedAtItsFirstLinkOnly) {
  const std::string t = Tree();
  WriteFile(t + "/a/original", "same");
  WriteFile(t + "/c/separate", "same");
  MakeDirs(t + "/b");
  ASSERT_EQ(link((t + "/a/original").c_str(), (t + "/b/second").c_str()), 0);
  ASSERT_EQ(link((t + "/a/original").c_str(), (t + "/a/third").c_str()), 0);
  Scan({t});
  std::map<std::string, uint64_t> files = Recorded();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count(t + "/c/separate"), 1u);
  int links = int(files.count(t + "/a/original") + files.count(t + "/b/second") +
                  files.count(t + "/a/third"));
  EXPECT_EQ(links, 1);
}

TEST_F(FileTableTest, EachDirectoryIsWalkedOncePerRun) {
  const std::string t = Tree();
  WriteFile(t + "/top", "1");
  WriteFile(t + "/sub/middle", "2");
  WriteFile(t + "/sub/low/bottom", "3");
  ASSERT_EQ(symlink(t.c_str(), (Dir / "alias").c_str()), 0);
  struct Case {
    const char* label;
    std::vector<std::string> starts;
    uint32_t files;
  } cases[] = {
      {"given twice", {t, t}, 3},
      {"nested after", {t, t + "/sub"}, 3},
      {"nested before", {t + "/sub/low", t + "/sub", t}, 3},
      {"through a link", {t, Dir / "alias"}, 3},
      {"subtree only", {t + "/sub"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NewRun();
    Scan(c.starts);
    EXPECT_EQ(Table->Count(), c.files);
    EXPECT_EQ(Recorded().size(), c.files);
  }
}

TEST_F(FileTableTest, NewRunForgetsFilesAndDirectories) {
  WriteFile(Tree() + "/f", "1");
  Scan({Tree()});
  ASSERT_EQ(Table->Count(), 1u);
  NewRun();
  EXPECT_EQ(Table->Count(), 0u);
  EXPECT_EQ(Progress->Directories(), 0u);
  Scan({Tree()});
  EXPECT_EQ(Table->Count(), 1u);
  EXPECT_EQ(Progress->Directories(), 1u);
}

TEST_F(FileTableTest, UnreadableDirectoryIsPassedBy) {
  const std::string t = Tree();
  WriteFile(t + "/seen", "1");
  WriteFile(t + "/closed/hidden-away", "2");
  WriteFile(t + "/open/seen-too", "3");
  ASSERT_EQ(chmod((t + "/closed").c_str(), 0), 0);
  // Root reads every directory: the walk runs as an ordinary user then.
  bool root = geteuid() == 0;
  if (root) {
    for (const std::string& p : {Dir.path(), t, t + "/open"}) ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  }
  EXPECT_EXIT(
      {
        if (root && !BecomeOtherUser()) _exit(100);
        Scan({t});
        _exit(static_cast<int>(Table->Count()));
      },
      ::testing::ExitedWithCode(2), "");
}

// In a death-test child: gives the process a fresh pseudo-terminal as its
// controlling terminal (raw, as the finder's console) and returns the
// master side; *slave is the terminal itself.
int TakeNewTerminal(int* slave) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(101);
  if (setsid() < 0) _exit(102);
  *slave = open(ptsname(master), O_RDWR);  // becomes the controlling terminal
  if (*slave < 0) _exit(103);
  struct termios mode;
  tcgetattr(*slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(*slave, TCSANOW, &mode);
  return master;
}

// Runs ScanDirectory over start paths in a child with a terminal of its own;
// keys[i] is typed before start path i is walked. The child removes its own
// copy of the test's directory, then exits with
// files * 16 + directories * 2 + (1 when aborted) (small trees only).
void ScanWithKeys(const std::vector<std::string>& starts, const std::vector<std::string>& keys,
                  const std::string& testDir) {
  int slave = -1;
  int master = TakeNewTerminal(&slave);
  ConsolePollKey();  // takes the terminal over; nothing is waiting yet
  for (size_t i = 0; i < starts.size(); ++i) {
    const std::string& typed = i < keys.size() ? keys[i] : std::string();
    if (!typed.empty()) {
      if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        _exit(104);
      int waiting = 0;
      for (int tries = 0; tries < 5000 && waiting < static_cast<int>(typed.size()); ++tries) {
        ioctl(slave, FIONREAD, &waiting);
        if (waiting < static_cast<int>(typed.size())) usleep(1000);
      }
    }
    if (!Table->GetPlatform().ChangeDir(starts[i].c_str()).ok()) _exit(105);
    static_cast<void>(ScanDirectory(Table, WalkOptions(), Progress, &Warnings));
    if (Progress->Aborted()) break;
  }
  if (chdir("/") == 0) RemoveTreeAt(AT_FDCWD, testDir.c_str());
  _exit(static_cast<int>(Table->Count() * 16 + Progress->Directories() * 2 +
                         (Progress->Aborted() ? 1 : 0)));
}

TEST_F(FileTableTest, EscStopsTheWalkBeforeTheNextDirectorysEntries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string t = Tree();
  WriteFile(t + "/one/a", "1");
  WriteFile(t + "/one/b", "2");
  WriteFile(t + "/two/inner/c", "3");
  WriteFile(t + "/two/inner/d", "4");
  const std::string one = t + "/one";
  const std::string two = t + "/two";
  struct Case {
    const char* label;
    std::vector<std::string> keys;
    int files, ticks, abort;
  } cases[] = {
      {"no key", {}, 4, 3, 0},
      {"other keys are consumed", {"x", "y"}, 4, 3, 0},
      {"ESC before the first directory", {"\x1b"}, 0, 1, 1},
      {"ESC before the second start path", {"", "\x1b"}, 2, 2, 1},
      {"ESC after one other key", {"", "z\x1b"}, 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(ScanWithKeys({one, two}, c.keys, Dir.path()),
                ::testing::ExitedWithCode(c.files * 16 + c.ticks * 2 + c.abort), "");
  }
}

// The walk's warning goes through the reporter it is given, captured here
// without a terminal: a current directory that has been removed, so that its
// path cannot be read, is passed by with one warning.
TEST_F(FileTableTest, DirectoryWhosePathCannotBeReadIsReportedAndPassedBy) {
  const std::string gone = Tree() + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  const int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(back, 0);
  CapturingReporter warnings;
  Status walked = Status::Error(StatusKind::kFailed, "not walked");
  if (chdir(gone.c_str()) == 0) {
    if (rmdir(gone.c_str()) == 0) walked = ScanDirectory(Table, WalkOptions(), Progress, &warnings);
    EXPECT_EQ(fchdir(back), 0);
  }
  close(back);
  EXPECT_TRUE(walked.ok()) << walked.message();
  EXPECT_EQ(warnings.Warnings, std::vector<std::string>{"unable to read the current directory"});
  EXPECT_EQ(Table->Count(), 0u);
}

using OpenTempFileTest = FileTableTest;

TEST_F(OpenTempFileTest, ChoosesTempThenTmpThenTheProgramsDirectory) {
  const std::string a = Dir / "a", b = Dir / "b", prog = Dir / "prog", fallback = Dir / "fallback";
  for (const std::string& d : {a, b, prog, fallback}) MakeDirs(d);
  ScopedEnv tmpdir("TMPDIR", fallback.c_str());
  ASSERT_TRUE(System->ChangeDir(Dir.path().c_str()).ok());

  const char* unset = nullptr;
  struct Case {
    const char* label;
    const char* temp;
    const char* tmp;
    std::string dir;
  } cases[] = {
      {"TEMP first", a.c_str(), b.c_str(), a},
      {"TMP when TEMP is empty", "", b.c_str(), b},
      {"TMP when TEMP is unset", unset, b.c_str(), b},
      {"program directory", unset, unset, prog},
      {"program directory when both are empty", "", "", prog},
      {"missing TEMP falls back", (Dir / "missing").c_str(), b.c_str(), fallback},
      {"relative TEMP made whole", "a", unset, a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv temp("TEMP", c.temp), tmp("TMP", c.tmp);
    char* name = nullptr;
    Result<FileHandle> handle = OpenTempFile(*System, prog, &name);
    ASSERT_TRUE(handle.ok());
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(IsTempName(name, c.dir)) << name;
    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    (void)handle->Close();
    EXPECT_TRUE(System->Delete(name).ok());
    free(name);
  }
}

TEST_F(OpenTempFileTest, ProgramWithoutDirectoryLeavesTheChoiceToThePlatform) {
  ScopedEnv temp("TEMP", nullptr), tmp("TMP", nullptr), tmpdir("TMPDIR", (Dir / "tmp").c_str());
  // The directory of the program's path "dupehunt".
  char* name = nullptr;
  Result<FileHandle> handle = OpenTempFile(*System, "", &name);
  ASSERT_TRUE(handle.ok());
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(IsTempName(name, Dir / "tmp")) << name;
  (void)handle->Close();
  (void)System->Delete(name);
  free(name);
}

TEST_F(OpenTempFileTest, SkipsTakenNamesAndNeverFollowsAPlantedLink) {
  const std::string d = Dir / "shared";
  WriteFile(d + "/~ZORB1", "someone else's");
  ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/~ZORB2").c_str()), 0);
  ASSERT_EQ(symlink((d + "/~ZORB1").c_str(), (d + "/~ZORB3").c_str()), 0);
  ScopedEnv temp("TEMP", d.c_str());
  char* name = nullptr;
  Result<FileHandle> handle = OpenTempFile(*System, "", &name);
  ASSERT_TRUE(handle.ok());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), d + "/~ZORB4");
  EXPECT_EQ(ReadFile(d + "/~ZORB1"), "someone else's");
  EXPECT_FALSE(FileExists(d + "/target"));
  (void)handle->Close();
  (void)System->Delete(name);
  free(name);
}

}  // namespace

// What a walk recorded and said, in order.
struct WalkTranscript {
  std::vector<std::string> paths;
  std::vector<uint64_t> sizes;
  std::vector<bool> protectedFiles;
  std::vector<std::string> warnings;
  uint32_t directories = 0;
};

// The walk with directories read ahead by several threads records the same
// files in the same order, with the same sizes and protected flags, and
// says the same warnings in the same order, as the walk on one thread: on a
// tree of many directories at several depths, one of them with more
// subdirectories than a batch of entries, with files of several links
// across directories, names passed by with a warning, names left out, and
// a protected subtree.
TEST_F(FileTableTest, WalkReadAheadKeepsTheOneThreadWalksOrderAndWarnings) {
  const std::string t = Tree();
  for (int i = 0; i < 40; ++i) {
    const std::string a = t + "/a" + std::to_string(i);
    WriteFile(a + "/f", std::to_string(i));
    for (int j = 0; j < 4; ++j) {
      const std::string b = a + "/b" + std::to_string(j);
      WriteFile(b + "/g" + std::to_string(j), std::string(static_cast<size_t>(j + 1), 'x'));
      if (j % 2 == 0) MakeDirs(b + "/c/d/e");
    }
  }
  for (int i = 0; i < 1100; ++i) MakeDirs(t + "/wide/w" + std::to_string(i));
  WriteFile(t + "/wide/w1099/last", "end");
  ASSERT_EQ(link((t + "/a0/f").c_str(), (t + "/a39/b1/linked").c_str()), 0);
  ASSERT_EQ(link((t + "/a3/b0/g0").c_str(), (t + "/a1/linked").c_str()), 0);
  WriteFile(t + "/a5/bad\nname/h", "passed by");
  WriteFile(t + "/a6/blank ", "passed by");
  WriteFile(t + "/a7/.hidden/i", "left out");
  WriteFile(t + "/keep/k", "protected");
  struct stat kept;
  ASSERT_EQ(stat((t + "/keep").c_str(), &kept), 0);

  const auto walk = [&](unsigned readers) {
    NewRun(10000);
    WalkOptions options;
    options.readers = readers;
    options.protectedDirs.push_back(
        FileIdentity{static_cast<uint64_t>(kept.st_dev), static_cast<uint64_t>(kept.st_ino)});
    CapturingReporter warnings;
    Result<FileHandle> saved = System->SaveCurrentDir();
    EXPECT_TRUE(System->ChangeDir(t.c_str()).ok());
    EXPECT_TRUE(ScanDirectory(Table, options, Progress, &warnings).ok());
    if (saved.ok()) (void)System->RestoreCurrentDir(*saved);
    WalkTranscript transcript;
    for (uint32_t i = 0; i < Table->Count(); ++i) {
      transcript.paths.push_back(RecordPath(i));
      transcript.sizes.push_back(Table->Size(i));
      transcript.protectedFiles.push_back(Table->Protected(i));
    }
    transcript.warnings = warnings.Warnings;
    transcript.directories = Progress->Directories();
    return transcript;
  };
  const WalkTranscript alone = walk(1);
  // Each of the two files of two links once, the last of wide, k.
  ASSERT_EQ(alone.paths.size(), 40u + 160u + 1u + 1u) << "every file once";
  ASSERT_EQ(alone.warnings.size(), 2u);
  for (unsigned readers : {2u, 4u}) {
    SCOPED_TRACE(readers);
    const WalkTranscript ahead = walk(readers);
    EXPECT_EQ(ahead.paths, alone.paths);
    EXPECT_EQ(ahead.sizes, alone.sizes);
    EXPECT_EQ(ahead.protectedFiles, alone.protectedFiles);
    EXPECT_EQ(ahead.warnings, alone.warnings);
    EXPECT_EQ(ahead.directories, alone.directories);
  }
}
