// The duplicate search: its candidate pairs, its groups, the comparing log
// and its summary, in process over a hand-made table and through the
// program on real trees.
#include "dupehunt/search/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "dupehunt/outputs/text_log.h"
#include "dupehunt/run/progress.h"
#include "dupehunt/run/run.h"
#include "dupehunt/scan/file_table.h"
#include "dupehunt/search/compare.h"
#include "dupehunt/search/sort_queue.h"
#include "library/reporter.h"
#include "testing/other_user.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

using Groups = std::vector<std::vector<std::string>>;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// ---------------------------------------------------------------------------
// The log as the search must write it.

struct Figures {
  uint64_t total = 0;
  uint64_t empty = 0;
  uint64_t duplicatedFiles = 0;
  uint64_t duplicatedBytes = 0;
  uint64_t wasteFiles = 0;
  uint64_t wasteBytes = 0;
  uint64_t spaceWasted = 0;
};

std::string GroupLines(const Groups& groups) {
  std::string text;
  for (const auto& group : groups) {
    text += " \n";
    for (const std::string& path : group) text += path + "\n";
  }
  return text;
}

// The whole comparing log, as written to the log file (CR LF).
std::string LogText(const Groups& groups, const Figures& f) {
  std::string text = "\nDUPEHUNT comparing log:\n" + GroupLines(groups);
  text += " \nSummary:\n  Total files.........." + std::to_string(f.total) +
          "\n    Empty files........" + std::to_string(f.empty) + "\n  Duplicated files....." +
          std::to_string(f.duplicatedFiles) + "\n    Duplicated bytes..." +
          std::to_string(f.duplicatedBytes) + "\n  Waste files.........." +
          std::to_string(f.wasteFiles) + "\n    Waste bytes........" +
          std::to_string(f.wasteBytes) + "\n    Space wasted......." +
          std::to_string(f.spaceWasted) + " bytes for cluster size==4096\n\n";
  return Crlf(text);
}

// The groups of a comparing log (CR LF), in their order.
Groups ParseGroups(const std::string& log) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(log.substr(start, end - start));
  Groups groups;
  size_t i = 0;
  while (i < lines.size() && lines[i] != "DUPEHUNT comparing log:") i++;
  for (i++; i < lines.size(); i++) {
    if (lines[i] == " ") {
      if (i + 1 < lines.size() && lines[i + 1] == "Summary:") break;
      groups.emplace_back();
    } else if (!groups.empty()) {
      groups.back().push_back(lines[i]);
    } else {
      ADD_FAILURE() << "stray line in the log: " << lines[i];
    }
  }
  return groups;
}

// ---------------------------------------------------------------------------
// An independent reference: files in table order with their contents.

struct RefFile {
  std::string path;
  std::string content;
};

uint64_t Clusters(uint64_t size) { return (size + 4095) / 4096; }

// What the search must find when every file is readable and distinct:
// files of equal content form a group, groups in the order of their first
// file, members in table order; and the figures of those groups.
void Reference(const std::vector<RefFile>& files, Groups* groups, Figures* figures) {
  std::map<std::string, size_t> groupOf;
  Groups all;
  std::vector<uint64_t> sizes;
  *figures = Figures();
  figures->total = files.size();
  for (const RefFile& f : files) {
    if (f.content.empty()) {
      figures->empty++;
      continue;
    }
    auto found = groupOf.emplace(f.content, all.size());
    if (found.second) {
      all.emplace_back();
      sizes.push_back(f.content.size());
    }
    all[found.first->second].push_back(f.path);
  }
  groups->clear();
  for (size_t g = 0; g < all.size(); g++) {
    if (all[g].size() < 2) continue;
    groups->push_back(all[g]);
    uint64_t copies = all[g].size() - 1;
    figures->duplicatedFiles += copies + 1;
    figures->duplicatedBytes += (copies + 1) * sizes[g];
    figures->wasteFiles += copies;
    figures->wasteBytes += copies * sizes[g];
    figures->spaceWasted += copies * Clusters(sizes[g]) * 4096;
  }
}

// The files under root in the order of the walk: entries as the directory
// lists them, a directory walked where it is met, directories whose names
// begin with '.' passed by, regular files only.
void WalkOrder(const std::string& root, std::vector<RefFile>* files) {
  DIR* dir = opendir(root.c_str());
  ASSERT_NE(dir, nullptr) << root;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    std::string path = root + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    if (S_ISDIR(st.st_mode)) {
      if (name[0] != '.') WalkOrder(path, files);
    } else if (S_ISREG(st.st_mode)) {
      files->push_back({path, ReadFile(path)});
    }
  }
}

// ---------------------------------------------------------------------------
// Running the program.

struct Outcome {
  RunResult result;
  std::string console;     // without spinner frames
  std::string consoleLog;  // the console after "Total: ... file(s)" and before the closing line
  std::string log;         // the log file
};

std::string ConsoleLogPart(const std::string& console) {
  size_t total = console.find("Total: ");
  if (total == std::string::npos) return std::string();
  size_t start = console.find(" file(s)\r\n", total);
  if (start == std::string::npos) return std::string();
  start += 10;
  for (const char* closing : {"Done.\r\n", "Aborted by user!\r\n"}) {
    std::string tail = closing;
    if (console.size() >= start + tail.size() &&
        console.compare(console.size() - tail.size(), tail.size(), tail) == 0)
      return console.substr(start, console.size() - tail.size() - start);
  }
  return console.substr(start);
}

// Runs dupehunt over the start paths with /L=<dir>/log.txt, from dir.
Outcome RunDupehunt(const TempDir& dir, const std::vector<std::string>& startPaths,
                    const std::vector<TerminalAction>& actions = {},
                    const std::vector<std::string>& runAs = {},
                    const std::string& program = DUPEHUNT_PATH, const std::string& logDir = "",
                    const std::string& readers = "") {
  std::string tmp = dir / "tmp";
  MakeDirs(tmp);
  std::string logPath = (logDir.empty() ? dir.path() : logDir) + "/log.txt";
  std::vector<std::string> args = startPaths;
  args.push_back("/L=" + logPath);
  RunOptions options = ProgramIn(dir.path(), tmp, program, args, runAs);
  options.actions = actions;
  options.timeoutMs = 240000;
  if (!readers.empty()) options.env = {{"DUPEHUNT_READERS", readers}};
  Outcome run;
  run.result = RunProgram(options);
  run.console = StripSpinner(run.result.console);
  run.consoleLog = ConsoleLogPart(run.console);
  if (FileExists(logPath)) run.log = ReadFile(logPath);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(ListDir(tmp), std::vector<std::string>()) << "the temporary file was left behind";
  return run;
}

void ExpectDone(const Outcome& run) {
  EXPECT_EQ(run.result.exitCode, 0) << run.console << run.result.out;
  EXPECT_TRUE(run.result.terminalRestored);
  const std::string done = "Done.\r\n";
  ASSERT_GE(run.console.size(), done.size());
  EXPECT_EQ(run.console.substr(run.console.size() - done.size()), done) << run.console;
}

// A file of length bytes, all holes but for the bytes given.
void MakeSparse(const std::string& path, uint64_t length,
                const std::vector<std::pair<uint64_t, std::string>>& data) {
  MakeDirs(path.substr(0, path.rfind('/')));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0) << path;
  for (const auto& piece : data)
    ASSERT_EQ(pwrite(fd, piece.second.data(), piece.second.size(), static_cast<off_t>(piece.first)),
              static_cast<ssize_t>(piece.second.size()));
  close(fd);
}

// Bytes of length n: a pattern that depends on seed.
std::string Pattern(size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; i++)
    bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) % 256);
  return bytes;
}

std::string Flip(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

// ---------------------------------------------------------------------------
// In process: the search over a table made with FileTable::Add.

// The system's platform, counting the opens of recorded files by path.
class CountingOpens : public PlatformWrapper {
 public:
  CountingOpens() : PlatformWrapper(NewSystemPlatform()) {}
  Result<FileHandle> OpenRecorded(const char* path, const FileIdentity& identity, uint64_t size,
                                  const FileTimes& times) override {
    Count(path);
    return PlatformWrapper::OpenRecorded(path, identity, size, times);
  }
  Result<FileHandle> OpenRecordedAt(const FileHandle& dir, const char* path, size_t nameAt,
                                    const FileIdentity& identity, uint64_t size,
                                    const FileTimes& times) override {
    Count(path);
    return PlatformWrapper::OpenRecordedAt(dir, path, nameAt, identity, size, times);
  }
  void AdviseReadSoon(const FileHandle& file, uint64_t offset, uint64_t length) override {
    {
      std::lock_guard<std::mutex> guard(Lock);
      Advised.emplace_back(offset, length);
    }
    PlatformWrapper::AdviseReadSoon(file, offset, length);
  }
  int Opens(const std::string& path) {
    std::lock_guard<std::mutex> guard(Lock);
    return Counts[path];
  }
  // The stretches asked to be read ahead, [offset, offset + length).
  std::vector<std::pair<uint64_t, uint64_t>> AdvisedStretches() {
    std::lock_guard<std::mutex> guard(Lock);
    return Advised;
  }
  void Forget() {
    std::lock_guard<std::mutex> guard(Lock);
    Counts.clear();
    Advised.clear();
  }

 private:
  void Count(const char* path) {
    std::lock_guard<std::mutex> guard(Lock);
    ++Counts[path];
  }
  std::mutex Lock;
  std::map<std::string, int> Counts;
  std::vector<std::pair<uint64_t, uint64_t>> Advised;
};

class SearchTableTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kCapacity = 256;

  void SetUp() override {
    ASSERT_TRUE(Buffers.Allocate().ok());
    MakeDirs(dir / "tmp");
    TempEnv.emplace("TEMP", (dir / "tmp").c_str());
    StartTable();
  }

  void TearDown() override {
    EndTable();
    TempEnv.reset();
  }

  // A fresh run: its table over a new temporary file, its progress.
  void StartTable() {
    Table = std::make_unique<FileTable>(*System, kCapacity);
    ASSERT_TRUE(Table->Allocate().ok());
    ASSERT_TRUE(Table->CreateTempFile("").ok());
    Progress = std::make_unique<RunProgress>();
    Outcome = Status::Ok();
    Warnings.Warnings.clear();
  }

  // Ends the run: the temporary file goes with the table.
  void EndTable() {
    Table.reset();
    Progress.reset();
  }

  // Writes files/name and records it; identity as on disk unless given.
  void Add(const std::string& name, const std::string& content,
           const FileIdentity* identity = nullptr) {
    std::string path = dir / ("files/" + name);
    if (!FileExists(path)) WriteFile(path, content);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    DirEntry entry;
    entry.name = name;
    entry.kind = EntryKind::kFile;
    entry.size = static_cast<uint64_t>(st.st_size);
    entry.identity.device = identity ? identity->device : static_cast<uint64_t>(st.st_dev);
    entry.identity.inode = identity ? identity->inode : static_cast<uint64_t>(st.st_ino);
    entry.links = 1;
    entry.times.modifiedSeconds = st.st_mtim.tv_sec;
    entry.times.modifiedNanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    entry.times.changedSeconds = st.st_ctim.tv_sec;
    entry.times.changedNanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    static_cast<void>(Table->Add((dir / "files").c_str(), entry));
  }

  std::string PathOf(const std::string& name) { return dir / ("files/" + name); }

  // Runs the search (the plain pair loop when PairLoop); returns the log and
  // the number of chunks read.
  std::string Search(uint32_t* chunks) {
    EXPECT_TRUE(Table->Flush().ok());
    std::string logPath = dir / "search-log.txt";
    unlink(logPath.c_str());
    TextLog logFile;
    EXPECT_TRUE(logFile.Attach(*System, logPath.c_str()).ok());
    SearchRun run;
    run.table = Table.get();
    run.progress = Progress.get();
    run.buffers = Buffers.Get();
    run.pairLoopOnly = PairLoop;
    run.readers = Readers;
    run.reporter = &Warnings;
    const uint32_t tick = Progress->Chunks();
    Outcome = FindDuplicates(run);
    *chunks = Progress->Chunks() - tick;
    EXPECT_TRUE(logFile.Close().ok());
    return ReadFile(logPath);
  }

  TempDir dir;
  const std::unique_ptr<CountingOpens> System = std::make_unique<CountingOpens>();
  std::optional<ScopedEnv> TempEnv;
  CapturingReporter Warnings;  // every warning of the search, in order
  OwnedCompareBuffers Buffers;
  std::unique_ptr<FileTable> Table;
  std::unique_ptr<RunProgress> Progress;
  Status Outcome;
  bool PairLoop = false;
  unsigned Readers = 0;  // as the storage chooses
};

struct PairCase {
  const char* what;
  std::vector<std::string> contents;  // files 0, 1, ... in table order
  uint32_t comparisons;
  std::vector<std::vector<int>> groups;
};

TEST_F(SearchTableTest, ComparesExactlyTheCandidatePairsOfThePairLoop) {
  const std::string a = Pattern(300, 1), b = Pattern(300, 2), c = Pattern(300, 3);
  const std::string d = Pattern(300, 4), e = Pattern(700, 5), f = Pattern(700, 6);
  const PairCase cases[] = {
      {"sizes nobody shares cost nothing", {"x", "yy", a, e, "zzz"}, 0, {}},
      {"first = third and second = fourth", {a, b, a, b}, 4, {{0, 2}, {1, 3}}},
      {"all of one size and different", {a, b, c, d}, 6, {}},
      {"three identical", {a, a, a}, 2, {{0, 1, 2}}},
      {"sizes interleaved", {a, e, a, e, f, b}, 4, {{0, 2}, {1, 3}}},
      {"empty files are never compared", {"", "", a, "", a}, 1, {{2, 4}}},
      {"a file that differs anchors its own group later", {a, b, b, a, b}, 6, {{0, 3}, {1, 2, 4}}},
      {"one file", {a}, 0, {}},
      {"no file", {}, 0, {}},
  };
  // The pair loop itself compares exactly the candidate pairs; the search
  // that proves pairs different by fingerprints writes the same log.
  for (int pairLoop = 0; pairLoop < 2; pairLoop++) {
    for (const PairCase& pc : cases) {
      SCOPED_TRACE(std::string(pc.what) + (pairLoop ? " (the pair loop)" : " (fingerprints)"));
      EndTable();
      StartTable();
      PairLoop = pairLoop != 0;
      std::vector<RefFile> files;
      for (size_t k = 0; k < pc.contents.size(); k++) {
        std::string name = "c" + std::to_string(&pc - cases) + "-" + std::to_string(k);
        Add(name, pc.contents[k]);
        files.push_back({PathOf(name), pc.contents[k]});
      }
      Groups groups;
      for (const auto& group : pc.groups) {
        groups.emplace_back();
        for (int k : group) groups.back().push_back(files[k].path);
      }
      Groups referenceGroups;
      Figures figures;
      Reference(files, &referenceGroups, &figures);
      ASSERT_EQ(referenceGroups, groups);
      uint32_t chunks = 0;
      EXPECT_EQ(Search(&chunks), LogText(groups, figures));
      if (pairLoop) {
        EXPECT_EQ(chunks, pc.comparisons);
      }
      EXPECT_TRUE(Outcome.ok());
      // The search keeps where each file stands to itself: the table's
      // sizes stay as recorded.
      ASSERT_EQ(Table->Count(), pc.contents.size());
      for (uint32_t k = 0; k < Table->Count(); k++)
        EXPECT_EQ(Table->Size(k), pc.contents[k].size()) << "file " << k;
    }
  }
}

TEST_F(SearchTableTest, TwoRecordsOfOneFileAreNeverGrouped) {
  const std::string a = Pattern(500, 7);
  for (int pairLoop = 0; pairLoop < 2; pairLoop++) {
    SCOPED_TRACE(pairLoop ? "the pair loop" : "fingerprints");
    EndTable();
    StartTable();
    PairLoop = pairLoop != 0;
    Add("one", a);
    Add("one", a);  // the same file recorded again
    Add("copy", a);
    uint32_t chunks = 0;
    Figures figures;
    figures.total = 3;
    figures.duplicatedFiles = 2;
    figures.duplicatedBytes = 1000;
    figures.wasteFiles = 1;
    figures.wasteBytes = 500;
    figures.spaceWasted = 4096;
    EXPECT_EQ(Search(&chunks), LogText({{PathOf("one"), PathOf("copy")}}, figures));
    if (pairLoop) {
      EXPECT_EQ(chunks, 1u) << "the file must not be compared with itself";
    }

    EndTable();
    StartTable();
    Add("alone", a);
    Add("alone", a);
    figures = Figures();
    figures.total = 2;
    EXPECT_EQ(Search(&chunks), LogText({}, figures));
    if (pairLoop) {
      EXPECT_EQ(chunks, 0u);
    }
  }
}

TEST_F(SearchTableTest, TwoNamesOfOneFileNeverStandInOneGroup) {
  // Names as a walk records them when a hard link is made while it runs:
  // each name of one file its own record, with the same identity and times.
  // A name "x2" is a hard link to "x1"; every file has the same contents.
  const std::string same = Pattern(5000, 12);
  const struct Case {
    const char* what;
    std::vector<std::string> records;  // in table order
    std::vector<std::string> group;    // logged, in order; empty: none
  } cases[] = {
      {"the second name after a copy's", {"c1", "x1", "x2"}, {"c1", "x1"}},
      {"a copy between the two names", {"c1", "x1", "c2", "x2"}, {"c1", "x1", "c2"}},
      {"three names and two copies", {"c1", "x1", "x2", "c2", "x3"}, {"c1", "x1", "c2"}},
      {"the anchor's own second name", {"x1", "c1", "x2"}, {"x1", "c1"}},
      {"two files of two names each", {"x1", "y1", "x2", "y2"}, {"x1", "y1"}},
      {"names of one file alone", {"x1", "x2", "x3"}, {}},
  };
  for (int pairLoop = 0; pairLoop < 2; pairLoop++) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (pairLoop ? " (the pair loop)" : " (fingerprints)"));
      EndTable();
      StartTable();
      PairLoop = pairLoop != 0;
      const std::string prefix = std::to_string(pairLoop) + "-" + std::to_string(&c - cases) + "-";
      // Every file and link first: a link changes its file's times.
      for (const std::string& name : c.records) {
        const std::string first = prefix + name[0] + "1";
        if (name == first.substr(prefix.size())) {
          WriteFile(PathOf(first), same);
        } else if (name[0] != 'c') {
          ASSERT_EQ(link(PathOf(first).c_str(), PathOf(prefix + name).c_str()), 0);
        } else {
          WriteFile(PathOf(prefix + name), same);
        }
      }
      for (const std::string& name : c.records) Add(prefix + name, same);
      Groups groups;
      if (!c.group.empty()) groups.emplace_back();
      for (const std::string& name : c.group) groups.back().push_back(PathOf(prefix + name));
      // The figures count what deleting the extra copies would free.
      const uint64_t members = c.group.size();
      Figures figures;
      figures.total = c.records.size();
      if (members != 0) {
        figures.duplicatedFiles = members;
        figures.duplicatedBytes = members * same.size();
        figures.wasteFiles = members - 1;
        figures.wasteBytes = (members - 1) * same.size();
        figures.spaceWasted = (members - 1) * 8192;
      }
      uint32_t chunks = 0;
      EXPECT_EQ(Search(&chunks), LogText(groups, figures));
      EXPECT_TRUE(Outcome.ok());
    }
  }
}

TEST_F(SearchTableTest, SizesEqualModulo4GiBAreNeverCandidates) {
  for (int withoutIndex = 0; withoutIndex < 2; withoutIndex++) {
    SCOPED_TRACE(withoutIndex ? "without the index" : "with the index");
    EndTable();
    StartTable();
    PairLoop = withoutIndex != 0;
    // Two files of 5 equal bytes; the second is recorded as 4 GiB + 5 bytes.
    Add("small", "hello");
    Add("large", "hello");
    Table->SetSize(1, Table->Size(1) + 4 * kGiB);
    uint32_t chunks = 0;
    Figures figures;
    figures.total = 2;
    EXPECT_EQ(Search(&chunks), LogText({}, figures));
    EXPECT_EQ(chunks, 0u);
  }
}

TEST_F(SearchTableTest, UnknownIdentityDoesNotHideACopy) {
  const std::string a = Pattern(500, 8);
  const FileIdentity unknown;
  Add("first", a, &unknown);
  Add("second", a, &unknown);
  uint32_t chunks = 0;
  std::string log = Search(&chunks);
  EXPECT_EQ(ParseGroups(log), Groups({{PathOf("first"), PathOf("second")}}));
}

TEST_F(SearchTableTest, UnreadableTableStopsTheSearchWithoutASummary) {
  const std::string a = Pattern(500, 9);
  Add("one", a);
  Add("two", a);
  ASSERT_TRUE(Table->Flush().ok());
  ASSERT_EQ(truncate(Table->TempName(), 0), 0);
  uint32_t chunks = 0;
  EXPECT_EQ(Search(&chunks), Crlf("\nDUPEHUNT comparing log:\n"));
  EXPECT_TRUE(Outcome.Is(StatusKind::kFailed));
  EXPECT_EQ(chunks, 0u);
}

// Every warning of the search goes through the run's reporter, once, shown
// by the log's thread whoever read the file: a file removed or replaced
// after the walk joins no group, and the others of its contents still do.
TEST_F(SearchTableTest, AFileGoneOrReplacedAfterTheWalkIsWarnedOnceThroughTheReporter) {
  const std::string a = Pattern(5000, 10);
  struct Engine {
    const char* what;
    unsigned readers;
    bool pairLoop;
  } engines[] = {{"the pair loop", 1, true}, {"one reader", 1, false}, {"8 readers", 8, false}};
  int run = 0;
  for (const Engine& engine : engines) {
    // Read ahead, the first files of a directory are opened by their whole
    // paths, the later ones by their names in the directory held open.
    for (size_t changed : {1, 2}) {
      for (bool removed : {true, false}) {
        SCOPED_TRACE(std::string(engine.what) + ", file " + std::to_string(changed + 1) +
                     " of the directory" + (removed ? " removed" : " replaced"));
        Readers = engine.readers;
        EndTable();
        StartTable();
        PairLoop = engine.pairLoop;
        std::vector<std::string> names;
        for (const char* name : {"one", "two", "three"})
          names.push_back(name + std::to_string(run));
        ++run;
        for (const std::string& name : names) Add(name, a);
        const std::string gone = names[changed];
        if (removed) {
          ASSERT_EQ(unlink(PathOf(gone).c_str()), 0);
        } else {
          WriteFile(PathOf("new"), a);
          ASSERT_EQ(rename(PathOf("new").c_str(), PathOf(gone).c_str()), 0);
        }
        uint32_t chunks = 0;
        const std::string log = Search(&chunks);
        EXPECT_TRUE(Outcome.ok()) << Outcome.message();
        EXPECT_EQ(ParseGroups(log), Groups({{PathOf(names[0]), PathOf(names[3 - changed])}}));
        const std::string warning =
            removed ? "unable to open " + PathOf(gone) : PathOf(gone) + " changed since the scan";
        EXPECT_EQ(Warnings.Warnings, std::vector<std::string>{warning});
      }
    }
  }
}

// Two texts of length bytes that differ but whose 32-bit fingerprint hashes
// are equal (found by trying numbered texts).
std::pair<std::string, std::string> HashTwins(size_t length) {
  std::unordered_map<uint32_t, std::string> seen;
  for (uint32_t n = 0;; ++n) {
    std::string text = std::to_string(n);
    text.resize(length, '.');
    const uint32_t hash = static_cast<uint32_t>(XXH3_64bits(text.data(), text.size()));
    auto [it, added] = seen.emplace(hash, text);
    if (!added) return {it->second, text};
  }
}

// A file the fingerprint reads whole (8 KiB or less) is opened once: its
// bytes are kept and proven from memory. Only equal bytes make a set, also
// where the hashes of two different files agree; larger files are read
// again for their proof.
TEST_F(SearchTableTest, SmallFilesAreOpenedOnceAndOnlyEqualBytesMakeASet) {
  const auto [twinA, twinB] = HashTwins(40);
  const std::string small = Pattern(100, 1), whole = Pattern(8192, 2), large = Pattern(8193, 3);
  struct File {
    std::string name;
    std::string content;
    int opens;  // at most; 0: more than once
  };
  const std::vector<File> files = {
      {"a1", small, 1}, {"b1", Flip(small, 50), 1}, {"a2", small, 1}, {"t1", twinA, 1},
      {"w1", whole, 1}, {"t2", twinB, 1},           {"a3", small, 1}, {"w2", whole, 1},
      {"l1", large, 0}, {"l2", large, 0},
  };
  for (unsigned readers : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    Readers = readers;
    EndTable();
    StartTable();
    System->Forget();
    for (const File& file : files) Add(file.name, file.content);
    uint32_t chunks = 0;
    const std::string log = Search(&chunks);
    EXPECT_TRUE(Outcome.ok()) << Outcome.message();
    EXPECT_EQ(ParseGroups(log), Groups({{PathOf("a1"), PathOf("a2"), PathOf("a3")},
                                        {PathOf("w1"), PathOf("w2")},
                                        {PathOf("l1"), PathOf("l2")}}));
    for (const File& file : files) {
      if (file.opens > 0) {
        EXPECT_EQ(System->Opens(PathOf(file.name)), file.opens) << file.name;
      } else {
        EXPECT_GT(System->Opens(PathOf(file.name)), 1) << file.name;
      }
    }
    EXPECT_TRUE(Warnings.Warnings.empty());
  }
}

TEST_F(SearchTableTest, LargeCopiesAreReadAheadOfTheirRoundsAndNothingBeyondTheirEnd) {
  struct AheadCase {
    const char* what;
    size_t size;
    bool advised;
  };
  const AheadCase cases[] = {
      // Read by one round after the fingerprint: asking first would only
      // cost a call on a warm disk.
      {"a copy of 1 MiB", size_t{1} << 20, false},
      // Read over several rounds: what comes next is asked for while the
      // round before is compared.
      {"a copy of 25 MiB and a byte", (size_t{25} << 20) + 1, true},
  };
  for (const AheadCase& c : cases) {
    for (unsigned readers : {1u, 8u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(readers) + " readers");
      Readers = readers;
      EndTable();
      StartTable();
      System->Forget();
      const std::string content = Pattern(c.size, 7);
      const std::string name = std::to_string(c.size);
      Add("a" + name, content);
      Add("b" + name, content);
      uint32_t chunks = 0;
      const std::string log = Search(&chunks);
      EXPECT_TRUE(Outcome.ok()) << Outcome.message();
      EXPECT_EQ(ParseGroups(log), Groups({{PathOf("a" + name), PathOf("b" + name)}}));
      const auto advised = System->AdvisedStretches();
      EXPECT_EQ(!advised.empty(), c.advised);
      uint64_t furthest = 0;
      for (const auto& [offset, length] : advised) {
        EXPECT_GT(length, 0u);
        EXPECT_LE(offset + length, c.size) << offset << "+" << length;
        furthest = std::max(furthest, offset + length);
      }
      // The last stretch of the file is asked for before its round.
      if (c.advised) {
        EXPECT_EQ(furthest, c.size);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Through the program.

struct TreeFile {
  const char* name;  // one start directory per file, in this order
  std::string content;
};

struct LogCase {
  const char* what;
  std::vector<TreeFile> files;
  std::vector<std::vector<int>> groups;
  Figures figures;
};

Figures MakeFigures(uint64_t total, uint64_t empty, uint64_t dupFiles, uint64_t dupBytes,
                    uint64_t wasteFiles, uint64_t wasteBytes, uint64_t space) {
  Figures f;
  f.total = total;
  f.empty = empty;
  f.duplicatedFiles = dupFiles;
  f.duplicatedBytes = dupBytes;
  f.wasteFiles = wasteFiles;
  f.wasteBytes = wasteBytes;
  f.spaceWasted = space;
  return f;
}

TEST(SearchLog, WritesGroupsAndSummaryToConsoleAndLogFile) {
  const std::string k5 = Pattern(5000, 1);
  const std::string a = Pattern(3000, 2), b = Flip(a, 0), c = Flip(a, 1500), d = Flip(a, 2999);
  const LogCase cases[] = {
      {"two identical files of 5,000 bytes",
       {{"one.dat", k5}, {"two.dat", k5}},
       {{0, 1}},
       MakeFigures(2, 0, 2, 10000, 1, 5000, 8192)},
      {"three identical files",
       {{"a", k5}, {"b", k5}, {"c", k5}},
       {{0, 1, 2}},
       MakeFigures(3, 0, 3, 15000, 2, 10000, 16384)},
      {"first = third, second = fourth: two groups in the order of their first files",
       {{"w", a}, {"x", d}, {"y", a}, {"z", d}},
       {{0, 2}, {1, 3}},
       MakeFigures(4, 0, 4, 12000, 2, 6000, 8192)},
      {"same size, all different (first, middle, last byte)",
       {{"p", a}, {"q", b}, {"r", c}, {"s", d}},
       {},
       MakeFigures(4, 0, 0, 0, 0, 0, 0)},
      {"only empty files",
       {{"e1", ""}, {"e2", ""}, {"e3", ""}},
       {},
       MakeFigures(3, 3, 0, 0, 0, 0, 0)},
      {"space rounds every copy up to whole clusters",
       {{"one1", "x"},
        {"big1", Pattern(4096, 3)},
        {"odd1", Pattern(4097, 4)},
        {"one2", "x"},
        {"big2", Pattern(4096, 3)},
        {"odd2", Pattern(4097, 4)},
        {"empty", ""}},
       {{0, 3}, {1, 4}, {2, 5}},
       MakeFigures(7, 1, 6, 16388, 3, 8194, 16384)},
      {"no files: the header and a zero summary", {}, {}, Figures()},
  };
  for (const LogCase& lc : cases) {
    SCOPED_TRACE(lc.what);
    TempDir dir;
    std::vector<std::string> starts;
    std::vector<std::string> paths;
    for (size_t k = 0; k < lc.files.size(); k++) {
      std::string start = dir / ("tree/" + std::to_string(k));
      MakeDirs(start);
      WriteFile(start + "/" + lc.files[k].name, lc.files[k].content);
      starts.push_back(start);
      paths.push_back(start + "/" + lc.files[k].name);
    }
    if (starts.empty()) {
      MakeDirs(dir / "empty");
      starts.push_back(dir / "empty");
    }
    Groups groups;
    for (const auto& group : lc.groups) {
      groups.emplace_back();
      for (int k : group) groups.back().push_back(paths[k]);
    }
    Outcome run = RunDupehunt(dir, starts);
    ExpectDone(run);
    EXPECT_EQ(run.log, LogText(groups, lc.figures));
    EXPECT_EQ(run.consoleLog, run.log);
  }
}

TEST(SearchLog, AppendsToAnExistingLogFile) {
  TempDir dir;
  const std::string a = Pattern(2000, 5);
  WriteFile(dir / "tree/1/f", a);
  WriteFile(dir / "tree/2/f", a);
  const std::string earlier = "an earlier run\r\n";
  WriteFile(dir / "log.txt", earlier);
  Outcome first = RunDupehunt(dir, {dir / "tree/1", dir / "tree/2"});
  Outcome second = RunDupehunt(dir, {dir / "tree/1", dir / "tree/2"});
  ExpectDone(second);
  const std::string section =
      LogText({{dir / "tree/1/f", dir / "tree/2/f"}}, MakeFigures(2, 0, 2, 4000, 1, 2000, 4096));
  EXPECT_EQ(second.log, earlier + section + section);
}

TEST(SearchLog, HugeSparseFilesKeepExactFigures) {
  TempDir dir;
  const uint64_t five = 5 * kGiB;
  const std::vector<std::pair<uint64_t, std::string>> marks = {
      {0, "start"}, {3 * kGiB + 7, "middle"}, {five - 3, "end"}};
  MakeSparse(dir / "tree/1/big", five, marks);
  MakeSparse(dir / "tree/2/big", five, marks);
  // 5 GiB + 5 bytes and 5 bytes: equal over their first 5 bytes, sizes equal
  // modulo 4 GiB; they must never meet.
  MakeSparse(dir / "tree/3/long", five + 5, {{0, "hello"}});
  WriteFile(dir / "tree/4/short", "hello");
  Outcome run = RunDupehunt(dir, {dir / "tree/1", dir / "tree/2", dir / "tree/3", dir / "tree/4"});
  ExpectDone(run);
  EXPECT_EQ(run.log, LogText({{dir / "tree/1/big", dir / "tree/2/big"}},
                             MakeFigures(4, 0, 2, 2 * five, 1, five, five)));
  EXPECT_EQ(run.consoleLog, run.log);
}

TEST(SearchLog, AFileIsNeverItsOwnDuplicate) {
  TempDir dir;
  WriteFile(dir / "tree/only", Pattern(3000, 6));
  WriteFile(dir / "tree/sub/inner", Pattern(3000, 7));
  ASSERT_EQ(link((dir / "tree/only").c_str(), (dir / "tree/hardlink").c_str()), 0);
  const std::vector<std::vector<std::string>> starts = {
      {dir / "tree", dir / "tree"},
      {dir / "tree", dir / "tree/sub"},
      {dir / "tree/sub", dir / "tree"},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s[0] + " then " + s[1]);
    unlink((dir / "log.txt").c_str());
    Outcome run = RunDupehunt(dir, s);
    ExpectDone(run);
    EXPECT_EQ(ParseGroups(run.log), Groups());
    EXPECT_NE(run.log.find("\r\n  Duplicated files.....0\r\n"), std::string::npos) << run.log;
  }
}

// The program as an unprivileged user (for root, who can read any file):
// a copy of it that such a user may run, and the directories it writes in
// opened to it.
std::string PrepareUnprivileged(const TempDir& dir, const OtherUser& user) {
  if (user.self()) return DUPEHUNT_PATH;
  MakeDirs(dir / "tmp");
  chmod((dir / "tmp").c_str(), 0777);
  MakeDirs(dir / "logs");
  chmod((dir / "logs").c_str(), 01777);  // sticky: a log is not kept where others may rename it
  return CopyProgramForOtherUser(DUPEHUNT_PATH, dir.path());
}

TEST(SearchLog, UnreadableFileIsWarnedAboutOnceAndJoinsNoGroup) {
  const std::string a = Pattern(4000, 8);
  const struct {
    const char* what;
    std::vector<std::string> order;  // "u" is the unreadable one
    int warnings;
    std::vector<std::string> group;
  } cases[] = {
      {"unreadable first, before a group", {"u", "a", "b"}, 1, {"a", "b"}},
      {"unreadable between the members of a group", {"a", "u", "b"}, 1, {"a", "b"}},
      {"unreadable last, no copy else", {"a", "c", "u"}, 1, {}},
  };
  for (const auto& uc : cases) {
    SCOPED_TRACE(uc.what);
    TempDir dir;
    const OtherUser user = OtherUser::Unprivileged();
    if (!user.ready()) GTEST_SKIP() << user.why();
    const std::string program = PrepareUnprivileged(dir, user);
    std::vector<std::string> starts;
    for (const std::string& name : uc.order) {
      std::string start = dir / ("tree/" + name);
      std::string content = name == "c" ? Flip(a, 2000) : a;
      WriteFile(start + "/file", content);
      starts.push_back(start);
    }
    chmod((dir / "tree/u/file").c_str(), 0);
    const std::string unreadable = dir / "tree/u/file";
    if (user.self()) {
      if (access(unreadable.c_str(), R_OK) == 0)
        GTEST_SKIP() << "this user reads files without read permission";
    } else {
      ASSERT_NE(user.Shell("/bin/cat " + unreadable + " >/dev/null 2>&1"), 0)
          << "the file is readable without privileges";
    }
    Outcome run =
        RunDupehunt(dir, starts, {}, user.prefix(), program, user.self() ? "" : dir / "logs");
    ExpectDone(run);
    Groups groups;
    if (!uc.group.empty()) {
      groups.emplace_back();
      for (const std::string& name : uc.group)
        groups.back().push_back(dir / ("tree/" + name + "/file"));
    }
    EXPECT_EQ(ParseGroups(run.log), groups);
    const std::string warning = "Warning: unable to open " + unreadable + "\r\n";
    int seen = 0;
    for (size_t at = run.consoleLog.find(warning); at != std::string::npos;
         at = run.consoleLog.find(warning, at + 1))
      seen++;
    EXPECT_EQ(seen, uc.warnings) << run.console;
    EXPECT_EQ(run.log.find("Warning"), std::string::npos) << "warnings stay off the log file";
    // Without the warnings the console shows the log file's bytes.
    std::string consoleLog = run.consoleLog;
    for (size_t at; (at = consoleLog.find(warning)) != std::string::npos;)
      consoleLog.erase(at, warning.size());
    EXPECT_EQ(consoleLog, run.log);
  }
}

TEST(SearchLog, EscDuringAComparisonEndsTheLogAfterTheLastGroupWithoutSummary) {
  // One reader on the log's own thread, and several on threads of their own,
  // as many as asked for or as the program chooses ("").
  for (const char* readers : {"1", "8", ""}) {
    SCOPED_TRACE(std::string("readers ") + readers);
    TempDir dir;
    const std::string small = Pattern(3000, 9);
    WriteFile(dir / "tree/1/small", small);
    WriteFile(dir / "tree/2/small", small);
    const uint64_t size = 3 * kGiB;
    for (const char* large : {"tree/3/large", "tree/4/large", "tree/5/large"})
      MakeSparse(dir / large, size, {{size - 1, "x"}});
    TerminalAction esc;
    esc.waitFor = dir / "tree/2/small" + "\r\n";
    esc.type = "\x1b";
    Outcome run = RunDupehunt(
        dir, {dir / "tree/1", dir / "tree/2", dir / "tree/3", dir / "tree/4", dir / "tree/5"},
        {esc}, {}, DUPEHUNT_PATH, "", readers);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_TRUE(run.result.terminalRestored);
    const std::string group = Crlf("\nDUPEHUNT comparing log:\n \n" + dir / "tree/1/small" + "\n" +
                                   dir / "tree/2/small" + "\n");
    EXPECT_EQ(run.log, group);
    const std::string aborted = "Aborted by user!\r\n";
    ASSERT_GE(run.console.size(), aborted.size());
    EXPECT_EQ(run.console.substr(run.console.size() - aborted.size()), aborted) << run.console;
    EXPECT_EQ(run.consoleLog, run.log);
  }
}

TEST(SearchLog, OtherKeysDuringAComparisonAreIgnored) {
  TempDir dir;
  const uint64_t size = kGiB;
  MakeSparse(dir / "tree/1/large", size, {{size - 1, "x"}});
  MakeSparse(dir / "tree/2/large", size, {{size - 1, "x"}});
  TerminalAction key;
  key.waitFor = "Total: ";
  key.type = "x";
  Outcome run = RunDupehunt(dir, {dir / "tree/1", dir / "tree/2"}, {key});
  ExpectDone(run);
  EXPECT_EQ(run.log, LogText({{dir / "tree/1/large", dir / "tree/2/large"}},
                             MakeFigures(2, 0, 2, 2 * size, 1, size, size)));
}

// ---------------------------------------------------------------------------
// Generated trees.

// Fills root with nested directories and files: families of equal size
// (copies, and variants differing at the first, a middle or the last byte),
// empty files, and files of sizes nobody shares. dotted adds dot-files and a
// dot-directory holding copies.
void GenerateTree(const std::string& root, unsigned seed, int families, bool dotted) {
  std::mt19937 random(seed);
  auto below = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
  std::vector<std::string> dirs = {root};
  unsigned dirCount = 1 + below(7);
  for (unsigned k = 0; k < dirCount; k++)
    dirs.push_back(dirs[below(static_cast<unsigned>(dirs.size()))] + "/d" + std::to_string(k));
  if (dotted) dirs.push_back(root + "/.hidden");
  for (const std::string& d : dirs) MakeDirs(d);
  const size_t sizes[] = {0, 1, 2, 17, 1023, 1024, 1025, 4095, 4096, 4097, 9000};
  int fileNumber = 0;
  auto place = [&](const std::string& content) {
    std::string name = (dotted && below(8) == 0 ? ".f" : "f") + std::to_string(fileNumber++);
    WriteFile(dirs[below(static_cast<unsigned>(dirs.size()))] + "/" + name, content);
  };
  for (int family = 0; family < families; family++) {
    size_t size = below(3) == 0 ? below(20000) : sizes[below(sizeof sizes / sizeof sizes[0])];
    std::string base(size, '\0');
    for (char& byte : base)
      byte = static_cast<char>(below(4));  // few byte values: near-misses are common
    unsigned copies = below(4);
    for (unsigned k = 0; k <= copies; k++) place(base);
    if (size == 0) continue;
    unsigned variants = below(3);
    for (unsigned k = 0; k < variants; k++) {
      size_t at = k == 0 ? 0 : k == 1 ? size / 2 : size - 1;
      std::string variant = Flip(base, below(2) == 0 ? at : size - 1);
      place(variant);
      if (below(2) == 0) place(variant);
    }
  }
}

TEST(SearchProperty, GroupsAndFiguresEqualThoseOfAReferenceOnGeneratedTrees) {
  for (unsigned seed = 1; seed <= 30; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    std::string root = dir / "tree";
    GenerateTree(root, seed, 4 + static_cast<int>(seed % 9), true);
    std::vector<RefFile> files;
    WalkOrder(root, &files);
    Groups groups;
    Figures figures;
    Reference(files, &groups, &figures);
    Outcome run = RunDupehunt(dir, {root});
    ExpectDone(run);
    EXPECT_EQ(ParseGroups(run.log), groups);
    EXPECT_EQ(run.log, LogText(groups, figures));
    EXPECT_EQ(run.consoleLog, run.log);
    if (HasFailure()) break;
  }
}

std::set<std::set<std::string>> AsSets(const Groups& groups) {
  std::set<std::set<std::string>> sets;
  for (const auto& group : groups) sets.insert(std::set<std::string>(group.begin(), group.end()));
  return sets;
}

TEST(SearchProperty, GroupsEqualThoseOfFdupes) {
  if (system("command -v fdupes >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "fdupes is not installed (Debian package fdupes)";
  TempDir dir;
  std::string root = dir / "tree";
  GenerateTree(root, 2024, 120, false);
  FILE* pipe = popen(("fdupes -r -n '" + root + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  Groups theirs(1);
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = output.substr(start, end - start);
    if (line.empty()) {
      if (!theirs.back().empty()) theirs.emplace_back();
    } else {
      theirs.back().push_back(line);
    }
  }
  if (theirs.back().empty()) theirs.pop_back();
  ASSERT_FALSE(theirs.empty()) << "the tree holds no duplicates";

  Outcome run = RunDupehunt(dir, {root});
  ExpectDone(run);
  EXPECT_EQ(AsSets(ParseGroups(run.log)), AsSets(theirs));
}

}  // namespace

TEST(SearchReaders, TheEnvironmentAsksForOneToSixtyFourReadsOrNone) {
  const struct {
    const char* text;
    unsigned readers;
  } cases[] = {{"1", 1},  {"8", 8},  {"64", 64}, {"0", 0},  {"65", 0},         {"", 0},
               {"3x", 0}, {"-1", 0}, {" 4", 0},  {"+4", 0}, {"4294967297", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReadersAskedFor(c.text), c.readers) << (c.text != nullptr ? c.text : "(none)");
  }
}
