// The reclaim (/R=clone, /R=link), seen from outside: on real file systems
// made for the test (XFS and btrfs on loop devices, tmpfs, the test
// machine's own), every path's bytes, inode, owner, mode and modification
// time, the extents that the copies share, the free space, the console and
// the exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loop_file_system.h"
#include "testing/other_user.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

constexpr int kExitCopiesLeft = 6;
constexpr int kExitLeftoverFound = 7;

// What must not change of a path: its bytes, inode, owner, mode and
// modification time.
struct Kept {
  std::string bytes;
  ino_t inode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  struct timespec modified = {0, 0};
};

Kept Look(const std::string& path) {
  Kept k;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return k;
  k.bytes = ReadFile(path);
  k.inode = st.st_ino;
  k.uid = st.st_uid;
  k.gid = st.st_gid;
  k.mode = st.st_mode;
  k.modified = st.st_mtim;
  return k;
}

void ExpectSame(const Kept& before, const Kept& after, const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_TRUE(before.bytes == after.bytes) << "the bytes changed";
  EXPECT_EQ(before.inode, after.inode);
  EXPECT_EQ(before.uid, after.uid);
  EXPECT_EQ(before.gid, after.gid);
  EXPECT_EQ(before.mode, after.mode);
  EXPECT_EQ(before.modified.tv_sec, after.modified.tv_sec);
  EXPECT_EQ(before.modified.tv_nsec, after.modified.tv_nsec);
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs the finder (the fault-injecting build with faults) in dir.
RunResult Find(const std::string& dir, const std::vector<std::string>& args,
               const std::string& temp, const std::string& faults = "") {
  RunOptions options =
      ProgramIn(dir, temp, faults.empty() ? DUPEHUNT_PATH : DUPEHUNT_FAULTY_PATH, args);
  AddFaults(&options, faults);
  return RunProgram(options);
}

TEST(ReclaimTest, CloneSharesTheExtentsAndKeepsEveryPathAsItWas) {
  for (const char* type : {"xfs", "btrfs"}) {
    SCOPED_TRACE(type);
    LoopFileSystem fs(type, std::string(type) == "xfs" ? 320 : 160);
    if (!fs.ready()) {
      std::printf("[ SKIPPED  ] %s: %s\n", type, fs.why().c_str());
      continue;
    }
    TempDir temp;
    // Groups of 3 and of 2, one larger than a single dedupe call takes.
    const std::string small = RandomBytes(300000, 1), large = RandomBytes(20 << 20, 2);
    const std::map<std::string, std::string> files = {
        {"a/one", small}, {"b/one", small}, {"b/sub/one", small},
        {"a/two", large}, {"b/two", large}, {"a/alone", RandomBytes(300000, 3)}};
    for (const auto& f : files) WriteFile(fs / f.first, f.second);
    ASSERT_EQ(chmod((fs / "b/one").c_str(), 0640), 0);
    std::map<std::string, Kept> before;
    for (const auto& f : files) before[f.first] = Look(fs / f.first);
    const long long freeBefore = FreeBytes(fs.path());
    const long long waste = 2 * static_cast<long long>(small.size()) + large.size();

    const RunResult r =
        Find(fs.path(), {"a", "b", "/L=" + (temp / "log.txt"), "/R=clone"}, temp.path());
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 0) << console;
    for (const auto& f : files) ExpectSame(before[f.first], Look(fs / f.first), f.first);
    for (const char* copy : {"b/one", "b/sub/one", "b/two"}) {
      std::string map;
      EXPECT_TRUE(ExtentsShared(fs / copy, &map)) << copy << "\n" << map;
    }
    const long long freed = FreeBytes(fs.path()) - freeBefore;
    EXPECT_GE(freed, waste) << "free space rises by the waste";
    // The line counts what the file system got back, in whole blocks.
    const std::string line = "Done.\r\nReclaimed: 3 file(s), ";
    ASSERT_TRUE(Contains(console, line)) << console;
    const long long told = std::stoll(console.substr(console.find(line) + line.size()));
    EXPECT_GE(told, waste);
    EXPECT_LE(told, freed);
    EXPECT_TRUE(Contains(console, " MiB) freed\r\n")) << console;
    EXPECT_FALSE(Contains(console, "Warning")) << console;

    // A second run finds the copies sharing already: nothing more to free,
    // nothing replaced.
    const RunResult again = Find(fs.path(), {"a", "b", "/R=clone"}, temp.path());
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(Contains(StripSpinner(again.console),
                         "Done.\r\nReclaimed: 0 file(s), 0 bytes freed\r\n"
                         "Already shared: 3 file(s), nothing to free.\r\n"))
        << StripSpinner(again.console);
  }
}

TEST(ReclaimTest, CloneWhereExtentsCannotBeSharedChangesNothingAndWarnsOnce) {
  TempDir tmpfsDir;
  ScopedMount tmpfs("tmpfs", tmpfsDir.path(), "tmpfs", 0, "size=16m");
  TempDir plain;  // the test machine's own file system (ext4 here)
  std::string type;
  Shell("stat -f -c %T " + plain.path(), &type);
  struct Place {
    std::string what;
    std::string dir;
  };
  std::vector<Place> places = {{"the temporary directory's file system: " + type, plain.path()}};
  if (tmpfs.mounted()) {
    places.push_back({"tmpfs", tmpfsDir.path()});
  } else {
    std::printf("[ SKIPPED  ] tmpfs: %s\n", tmpfs.why().c_str());
  }
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    if (Contains(type, "xfs") || Contains(type, "btrfs")) {
      if (place.dir == plain.path()) continue;  // that one can share
    }
    TempDir temp;
    const std::string dir = place.dir;
    const std::vector<std::string> names = {"a/1", "b/1", "c/1", "a/2", "b/2"};
    for (const std::string& name : names)
      WriteFile(dir + "/" + name, name.substr(2) == "1" ? "one one" : "two two two");
    std::map<std::string, Kept> before;
    for (const std::string& name : names) before[name] = Look(dir + "/" + name);
    const RunResult r = Find(dir, {"a", "b", "c", "/R=clone"}, temp.path());
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, 0) << console;
    for (const std::string& name : names) ExpectSame(before[name], Look(dir + "/" + name), name);
    EXPECT_EQ(Count(console, "Warning: "), 1) << console;
    // Named by the kept copy of the first group tried.
    EXPECT_TRUE(Contains(console, "Done.\r\nWarning: the file system of " + dir + "/a/"))
        << console;
    EXPECT_TRUE(Contains(console,
                         " cannot share extents: no copy on it was changed\r\n"
                         "Reclaimed: 0 file(s), 0 bytes freed\r\n"
                         "Left as they were: 3 file(s): 3 on a file system that cannot share "
                         "extents.\r\n"))
        << console;
  }
}

TEST(ReclaimTest, LinkMakesEachGroupOneInodeButForCopiesThatMustStayApart) {
  TempDir work, temp, otherDir;
  ScopedMount other("tmpfs", otherDir.path(), "tmpfs", 0, "size=16m");
  const bool root = geteuid() == 0;
  struct File {
    std::string name;
    std::string bytes;
    mode_t mode;
    bool theirs;  // owned by another user
  };
  const std::vector<File> files = {
      {"a/g1", "group one", 0644, false},        {"b/g1", "group one", 0644, false},
      {"b/deep/g1", "group one", 0644, false},   {"a/owner", "other owner", 0644, false},
      {"b/owner", "other owner", 0644, true},    {"a/mode", "other mode", 0644, false},
      {"b/mode", "other mode", 0600, false},     {"keep/prot", "protected", 0644, false},
      {"keep/x/prot", "protected", 0644, false}, {"b/prot", "protected", 0644, false},
      {"a/fs", "other file system", 0644, false}};
  for (const File& f : files) {
    WriteFile(work / f.name, f.bytes);
    ASSERT_EQ(chmod((work / f.name).c_str(), f.mode), 0);
    if (f.theirs && root) {
      ASSERT_EQ(chown((work / f.name).c_str(), OtherUser::kUid, OtherUser::kGid), 0);
    }
  }
  std::vector<std::string> args = {"a", "b", "keep", "/K=keep", "/R=link"};
  if (other.mounted()) {
    WriteFile(otherDir / "fs", "other file system");
    args.push_back(otherDir.path());
  } else {
    std::printf("[ SKIPPED  ] the copy on another file system: %s\n", other.why().c_str());
  }
  std::map<std::string, Kept> before;
  for (const File& f : files) before[f.name] = Look(work / f.name);

  const RunResult r = Find(work.path(), args, temp.path());
  const std::string console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, 0) << console;
  for (const File& f : files) EXPECT_EQ(ReadFile(work / f.name), f.bytes) << f.name;
  const struct {
    const char* what;
    std::string copy;
    std::string kept;  // the file it must be now; empty: it keeps its own inode
    std::string warning;
  } cases[] = {
      {"a plain copy", work / "b/g1", work / "a/g1", ""},
      {"a plain copy deeper down", work / "b/deep/g1", work / "a/g1", ""},
      {"a copy of another owner", work / "b/owner", "", ""},
      {"a copy of another mode", work / "b/mode", "",
       root ? "" : " is left as it was: its owner, group or mode differ"},
      {"a copy on another file system", otherDir / "fs", "",
       " is left as it was: it lies on another file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.copy == otherDir / "fs" && !other.mounted()) continue;
    if (c.copy == work / "b/owner" && !root) continue;
    if (c.kept.empty()) {
      const std::string below = c.copy.substr(work.path().size() + 1);
      if (before.count(below) != 0) {
        EXPECT_EQ(InodeOf(c.copy), before[below].inode);
      }
    } else {
      EXPECT_EQ(InodeOf(c.copy), InodeOf(c.kept));
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(Contains(console, "Warning: " + c.copy + c.warning)) << console;
    }
  }
  // Kept copies keep theirs, and so do both protected copies; the copy
  // outside the protected directory becomes the one that the walk met first.
  for (const char* name : {"a/g1", "a/owner", "a/mode", "keep/prot", "keep/x/prot", "a/fs"})
    ExpectSame(before[name], Look(work / name), name);
  const ino_t prot = InodeOf(work / "b/prot");
  EXPECT_TRUE(prot == InodeOf(work / "keep/prot") || prot == InodeOf(work / "keep/x/prot"));
  // Two copies left for one reason on one file system: one warning.
  if (root) {
    EXPECT_TRUE(Contains(console, "Warning: 2 copies on the file system of " + work / "b/"))
        << console;
    EXPECT_TRUE(Contains(console,
                         " are left as they were: the owner, group or mode of each differ from "
                         "those of the copy it keeps; the JSON report (/J=) names each\r\n"))
        << console;
  }
  const int left = 1 + (root ? 1 : 0) + (other.mounted() ? 1 : 0);
  EXPECT_EQ(Count(console, "Warning: "), 1 + (other.mounted() ? 1 : 0)) << console;
  EXPECT_TRUE(Contains(console, "Reclaimed: 3 file(s), ")) << console;
  // Counted in the order of the reasons, whatever order the copies came in.
  const std::string leftBy = (other.mounted() ? "1 on another file system, " : "") +
                             std::string(root ? "2" : "1") + " of another owner, group or mode";
  EXPECT_TRUE(Contains(
      console, "Left as they were: " + std::to_string(left) + " file(s): " + leftBy + ".\r\n"))
      << console;
  // No temporary name is left in any directory.
  for (const char* dir : {"a", "b", "b/deep", "keep", "keep/x"})
    for (const std::string& name : ListDir(work / dir)) EXPECT_FALSE(Contains(name, ".~")) << name;
}

// Puts a file's times far back, so that any write leaves another time
// however coarse the file system's clock.
void TimesLongAgo(const std::string& path) {
  const struct timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
}

// Writes bytes over the start of the file, keeping its size and inode.
void RewriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST(ReclaimTest, ACopyRewrittenBeforeItsReplacementKeepsItsNewBytes) {
  LoopFileSystem xfs("xfs", 320);
  if (!xfs.ready()) std::printf("[ SKIPPED  ] the clone cases: %s\n", xfs.why().c_str());
  TempDir plain;
  const std::string same = RandomBytes(200000, 7);
  const std::string fresh = "fresh bytes";
  const std::string rewritten = fresh + same.substr(fresh.size());
  struct Case {
    const char* what;
    const char* mode;
    bool onXfs;
    std::string faults;  // holds the run where the copy is rewritten
    // The copy is opened for writing while the run is held: under the
    // read lease that open waits until the reclaim lets the copy go.
    bool waitingWriter;
    const char* warning;
    int exitCode;  // 6 where a writer broke the hold: a failure, not a rule
  };
  const std::string held = plain.path() + "-held", go = plain.path() + "-go";
  const std::string hold = ":times=1:await=" + go + ":ready=" + held;
  const char* changed = " is left as it was: it changed since the comparison\r\n";
  const Case cases[] = {
      {"link: after the comparison, before the reclaim", "link", false,
       "write:match=log.txt:after=3" + hold, false, changed, 0},
      {"link: opened for writing after the reclaim's checks, before the link", "link", false,
       "replace:match=/b/copy" + hold, true,
       " is left as it was: it is or was opened for writing\r\n", kExitCopiesLeft},
      {"clone: after the comparison, before the reclaim", "clone", true,
       "write:match=log.txt:after=3" + hold, false, changed, 0},
      {"clone: after the reclaim's checks, before the dedupe", "clone", true,
       "replace:match=/b/copy" + hold, false, changed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.onXfs && !xfs.ready()) continue;
    const std::string dir = c.onXfs ? xfs.path() : plain.path();
    TempDir temp;
    const std::string a = dir + "/a/copy", b = dir + "/b/copy", log = temp / "log.txt";
    for (const std::string& path : {a, b}) {
      WriteFile(path, same);
      TimesLongAgo(path);
    }
    const ino_t inode = InodeOf(b);
    unlink(held.c_str());
    unlink(go.c_str());
    std::thread changer([&] {
      for (int i = 0; i < 6000 && access(held.c_str(), F_OK) != 0; ++i) usleep(10000);
      if (c.waitingWriter) {
        // The open waits on the lease: the run goes on meanwhile.
        std::thread release([&] {
          usleep(300000);
          WriteFile(go, "");
        });
        RewriteInPlace(b, fresh);
        release.join();
      } else {
        RewriteInPlace(b, fresh);
        WriteFile(go, "");
      }
    });
    const RunResult r =
        Find(dir, {"a", "b", "/L=" + log, std::string("/R=") + c.mode}, temp.path(), c.faults);
    changer.join();
    unlink(held.c_str());
    unlink(go.c_str());
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, c.exitCode) << console;
    EXPECT_TRUE(Contains(console, "Warning: " + b + c.warning)) << console;
    EXPECT_TRUE(Contains(console, "Reclaimed: 0 file(s), 0 bytes freed\r\n")) << console;
    EXPECT_TRUE(ReadFile(b) == rewritten) << "the copy keeps its new bytes";
    EXPECT_TRUE(ReadFile(a) == same);
    EXPECT_EQ(InodeOf(b), inode);
    if (c.onXfs) {
      std::string map;
      EXPECT_FALSE(ExtentsShared(b, &map)) << map;
    }
    for (const std::string& name : ListDir(dir + "/b")) EXPECT_EQ(name, "copy");
    unlink(a.c_str());
    unlink(b.c_str());
  }
}

// The told figure of "Reclaimed: <n> file(s), <bytes> bytes freed", or -1.
long long ToldFreed(const std::string& console, const std::string& files) {
  const std::string line = "Reclaimed: " + files + " file(s), ";
  const size_t at = console.find(line);
  if (at == std::string::npos) return -1;
  return std::stoll(console.substr(at + line.size()));
}

// Names holding ".~" (a temporary name of the reclaim) in dir and below,
// but for the planted one.
std::vector<std::string> TemporaryNamesIn(const std::string& dir, const std::string& planted) {
  std::vector<std::string> found;
  std::string names;
  Shell("find " + dir + " -name '*.~*'", &names);
  for (size_t from = 0; from < names.size();) {
    const size_t to = names.find('\n', from);
    const std::string name = names.substr(from, to - from);
    if (!name.empty() && name != planted) found.push_back(name);
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return found;
}

// A POSIX access ACL (as the kernel stores it): owner's permissions, then
// nobody's, then rest for the group, the mask and others.
std::string PosixAcl(uint16_t owner, uint16_t forNobody, uint16_t rest) {
  std::string acl;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    put32(static_cast<uint32_t>(tag) | (static_cast<uint32_t>(perm) << 16));
    put32(id);
  };
  put32(2);                        // version
  entry(0x01, owner, 0xffffffff);  // owner
  entry(0x02, forNobody, 65534);   // nobody
  entry(0x04, rest, 0xffffffff);   // group
  entry(0x10, rest, 0xffffffff);   // mask
  entry(0x20, rest, 0xffffffff);   // others
  return acl;
}

// The owner's, the group's and others' entries of mode 0644, and one that
// lets user nobody read and write (the mask keeps the group's bits as they
// were, so the mode does not change).
std::string AclGrantingNobody() { return PosixAcl(6, 6, 4); }

// File capabilities (revision 2) that give cap_setuid.
std::string CapSetuid() {
  std::string caps(20, '\0');
  caps[3] = 0x02;                     // VFS_CAP_REVISION_2
  caps[4] = static_cast<char>(0x80);  // permitted: CAP_SETUID
  return caps;
}

// Every way a hard link would lose or widen something, each group a copy
// b/<name> of a/<name> (kept), on real XFS, btrfs and ext4 (its times kept to
// the second): only the plain copy is linked; the others keep their own
// file, bytes and name, each with its reason; no temporary name is left; the
// figure is what the file system got back.
TEST(ReclaimTest, LinkLeavesEveryCopyThatALinkWouldHarmAsItWas) {
  struct Fs {
    const char* type;
    long long megabytes;
    const char* options;
  };
  for (const Fs& f : {Fs{"xfs", 320, ""}, Fs{"btrfs", 160, ""}, Fs{"ext4", 64, "-I 128"}}) {
    SCOPED_TRACE(f.type);
    LoopFileSystem fs(f.type, f.megabytes, f.options);
    if (!fs.ready()) {
      std::printf("[ SKIPPED  ] %s: %s\n", f.type, fs.why().c_str());
      continue;
    }
    TempDir temp;
    const size_t kSize = 256 * 1024;
    struct Case {
      const char* name;
      std::function<bool()> make;  // after both files are written; false: skip
      bool linked;
      std::string warning;  // after "Warning: <copy>"
    };
    std::vector<int> writers;
    auto openForWriting = [&](const std::string& path) {
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      writers.push_back(fd);
      return fd >= 0;
    };
    auto setAttr = [&](const std::string& path, const char* name, const std::string& value) {
      const bool done = setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
      if (!done) std::printf("[ SKIPPED  ] %s on %s: %s\n", name, f.type, strerror(errno));
      return done;
    };
    const std::string keptPrefix = " is left as it was: the copy it keeps, " + fs / "a/";
    const Case cases[] = {
        {"plain", [] { return true; }, true, ""},
        {"open", [&] { return openForWriting(fs / "b/open"); }, false,
         " is left as it was: it is or was opened for writing"},
        {"keptopen", [&] { return openForWriting(fs / "a/keptopen"); }, false,
         keptPrefix + "keptopen, is or was opened for writing"},
        {"xattr", [&] { return setAttr(fs / "b/xattr", "user.origin", "camera"); }, false,
         " is left as it was: its ACLs, extended attributes or file capabilities differ from "
         "those of the copy it keeps, " +
             fs / "a/xattr (user.origin)"},
        {"acl",
         [&] { return setAttr(fs / "b/acl", "system.posix_acl_access", AclGrantingNobody()); },
         false,
         "differ from those of the copy it keeps, " + fs / "a/acl (system.posix_acl_access)"},
        {"caps", [&] { return setAttr(fs / "b/caps", "security.capability", CapSetuid()); }, false,
         "differ from those of the copy it keeps, " + fs / "a/caps (security.capability)"},
        {"names", [&] { return link((fs / "b/names").c_str(), (fs / "c/names").c_str()) == 0; },
         false, " is left as it was: it has other names outside the scan"},
        {"appendonly", [&] { return Shell("chattr +a " + fs / "b/appendonly-dir"); }, false,
         " is left as it was: its directory is append-only or immutable (chattr +a or +i)"},
    };
    MakeDirs(fs / "c");
    std::map<std::string, std::string> bytes;
    std::map<std::string, ino_t> inodes;
    auto copyOf = [&](const Case& c) {
      return std::string(c.name) == "appendonly" ? fs / "b/appendonly-dir/appendonly"
                                                 : fs / ("b/" + std::string(c.name));
    };
    std::vector<const Case*> made;
    unsigned seed = 100;
    for (const Case& c : cases) {
      const std::string content = RandomBytes(kSize, ++seed);
      WriteFile(fs / ("a/" + std::string(c.name)), content);
      WriteFile(copyOf(c), content);
      bytes[c.name] = content;
      inodes[c.name] = InodeOf(copyOf(c));
      if (c.make()) made.push_back(&c);
    }
    // A temporary name that a killed run left, holding a copy's bytes: never
    // taken for one.
    const std::string planted = fs / "b/plain.~1";
    WriteFile(planted, bytes["plain"]);
    const ino_t plantedInode = InodeOf(planted);
    const long long freeBefore = FreeBytes(fs.path());

    const RunResult r = Find(fs.path(), {"a", "b", "/R=link"}, temp.path());
    const long long freed = FreeBytes(fs.path()) - freeBefore;
    const std::string console = StripSpinner(r.console);
    // Every copy left, a rule left: no failure; the leftover name is told
    // by its own code.
    EXPECT_EQ(r.exitCode, kExitLeftoverFound) << console;
    EXPECT_TRUE(
        Contains(console, "Left as they were: " + std::to_string(made.size() - 1) + " file(s): "))
        << console;
    for (const Case* c : made) {
      SCOPED_TRACE(c->name);
      const std::string copy = copyOf(*c), kept = fs / ("a/" + std::string(c->name));
      EXPECT_TRUE(ReadFile(copy) == bytes[c->name]);
      EXPECT_TRUE(ReadFile(kept) == bytes[c->name]);
      EXPECT_EQ(InodeOf(copy) == InodeOf(kept), c->linked);
      if (!c->linked) {
        EXPECT_EQ(InodeOf(copy), inodes[c->name]);
        const size_t at = console.find("Warning: " + copy + " is left as it was: ");
        ASSERT_NE(at, std::string::npos) << console;
        EXPECT_TRUE(Contains(console.substr(at, console.find('\n', at) - at), c->warning))
            << console;
      }
    }
    EXPECT_EQ(Count(console, "Warning: "), made.size()) << console;
    EXPECT_TRUE(Contains(console, "Warning: skipped " + planted + ": its name is a temporary name"))
        << console;
    EXPECT_EQ(InodeOf(planted), plantedInode);
    EXPECT_EQ(TemporaryNamesIn(fs.path(), planted), std::vector<std::string>());
    // What the file system got back is the copy's one extent, told as such.
    const long long told = ToldFreed(console, "1");
    EXPECT_EQ(told, static_cast<long long>(kSize)) << console;
    EXPECT_GE(freed + 65536, told);
    // A writer held off by the lease writes on into the copy's own file.
    for (int fd : writers) {
      if (fd < 0) continue;
      EXPECT_EQ(write(fd, "more", 4), 4);
      close(fd);
    }
    EXPECT_TRUE(ReadFile(fs / "b/open") == bytes["open"] + "more");
    EXPECT_TRUE(ReadFile(fs / "a/keptopen") == bytes["keptopen"] + "more");
    EXPECT_TRUE(ReadFile(fs / "b/keptopen") == bytes["keptopen"]);
    Shell("chattr -a " + fs / "b/appendonly-dir");
  }
}

// Times kept to the second (ext4 with 128-byte inodes): a copy rewritten in
// place in the second of its comparison, its times as before, is found out
// by the bytes compared again under the lease, and keeps its new bytes.
TEST(ReclaimTest, LinkComparesTheBytesAgainWhereTimesAreCoarse) {
  LoopFileSystem fs("ext4", 64, "-I 128");
  if (!fs.ready()) GTEST_SKIP() << fs.why();
  const std::string same = RandomBytes(100000, 21);
  const std::string fresh = "fresh" + same.substr(5);
  const std::string held = fs / "held", go = fs / "go";
  bool raced = false;
  // The rewrite must fall in the second of the walk: tried a few times.
  for (int attempt = 0; attempt < 5 && !raced; ++attempt) {
    TempDir temp;
    const std::string a = fs / "a/f", b = fs / "b/f", log = temp / "log.txt";
    unlink(held.c_str());
    unlink(go.c_str());
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    usleep(static_cast<useconds_t>((1000000000L - now.tv_nsec) / 1000 + 20000));
    WriteFile(a, same);
    WriteFile(b, same);
    const ino_t inode = InodeOf(b);
    struct stat before;
    ASSERT_EQ(stat(b.c_str(), &before), 0);
    struct stat after = before;
    std::thread changer([&] {
      for (int i = 0; i < 60000 && access(held.c_str(), F_OK) != 0; ++i) usleep(100);
      RewriteInPlace(b, "fresh");
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      utimensat(AT_FDCWD, b.c_str(), times, 0);
      stat(b.c_str(), &after);
      WriteFile(go, "");
    });
    const RunResult r = Find(fs.path(), {"a", "b", "/L=" + log, "/R=link"}, temp.path(),
                             "write:match=log.txt:after=3:times=1:await=" + go + ":ready=" + held);
    changer.join();
    const std::string console = StripSpinner(r.console);
    if (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
        after.st_mtim.tv_sec == before.st_mtim.tv_sec) {
      raced = true;
      EXPECT_EQ(r.exitCode, 0) << console;
      EXPECT_TRUE(Contains(
          console, "Warning: " + b + " is left as it was: it changed since the comparison\r\n"))
          << console;
      EXPECT_TRUE(Contains(console, "Reclaimed: 0 file(s), 0 bytes freed\r\n")) << console;
      EXPECT_TRUE(ReadFile(b) == fresh) << "the copy keeps its new bytes";
      EXPECT_TRUE(ReadFile(a) == same);
      EXPECT_EQ(InodeOf(b), inode);
      EXPECT_EQ(TemporaryNamesIn(fs.path(), ""), std::vector<std::string>());
    }
    unlink(a.c_str());
    unlink(b.c_str());
  }
  unlink(held.c_str());
  unlink(go.c_str());
  if (!raced) GTEST_SKIP() << "no rewrite fell in the second of its comparison";
}

// btrfs: copies in two subvolumes of one file system share extents by
// clone, and link refuses them with a message about the subvolume; a pair
// that cannot share (copy-on-write off, bytes stored inline) is left with
// its reason while the rest of the file system is still shared. Such
// copies are left by a rule, not a failure (exit code 0), counted by
// reason, and the many small files stored inline get one warning with
// their count, each of them in the JSON report.
TEST(ReclaimTest, BtrfsSharesAcrossSubvolumesAndRefusesPairsNotTheFileSystem) {
  LoopFileSystem fs("btrfs", 160);
  if (!fs.ready()) GTEST_SKIP() << fs.why();
  for (const char* volume : {"sa", "sb"})
    ASSERT_TRUE(Shell("btrfs -q subvolume create " + fs / volume)) << volume;
  TempDir temp;
  const std::string plain = RandomBytes(256 * 1024, 31), nocow = RandomBytes(256 * 1024, 32);
  const int kSmall = 5;
  for (int k = 0; k < kSmall; ++k) {
    const std::string small = RandomBytes(1000, 33 + static_cast<unsigned>(k) * 10);
    WriteFile(fs / ("sa/small" + std::to_string(k)), small);
    WriteFile(fs / ("sb/small" + std::to_string(k)), small);
  }
  WriteFile(fs / "sa/plain", plain);
  WriteFile(fs / "sb/plain", plain);
  WriteFile(fs / "sa/nocow", nocow);
  WriteFile(fs / "sb/nocow", "");
  ASSERT_TRUE(Shell("chattr +C " + fs / "sb/nocow"));
  WriteFile(fs / "sb/nocow", nocow);
  Shell("sync -f " + fs.path());
  const long long freeBefore = FreeBytes(fs.path());

  const std::string report = temp / "report.json";
  const RunResult r = Find(fs.path(), {"sa", "sb", "/R=clone", "/J=" + report}, temp.path());
  const long long freed = FreeBytes(fs.path()) - freeBefore;
  const std::string console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, 0) << console;
  std::string map;
  EXPECT_TRUE(ExtentsShared(fs / "sb/plain", &map)) << map;
  EXPECT_TRUE(Contains(console, "Warning: " + fs / "sb/nocow" +
                                    " is left as it was: it cannot share extents with the copy "
                                    "it keeps, " +
                                    fs / "sa/nocow: copy-on-write is off for it (chattr +C)\r\n"))
      << console;
  EXPECT_TRUE(Contains(console, "Warning: " + std::to_string(kSmall) +
                                    " copies on the file system of " + fs / "sb/small"))
      << console;
  EXPECT_TRUE(Contains(console,
                       " are left as they were: each cannot share extents with the copy it "
                       "keeps (its bytes are stored inline with the file system's metadata, "
                       "where they cannot be shared); the JSON report (/J=) names each\r\n"))
      << console;
  EXPECT_FALSE(Contains(console, "cannot share extents: no copy")) << console;
  EXPECT_EQ(Count(console, "Warning: "), 2) << console;
  EXPECT_TRUE(Contains(console, "Left as they were: " + std::to_string(kSmall + 1) + " file(s): " +
                                    std::to_string(kSmall + 1) + " unable to share extents.\r\n"))
      << console;
  const std::string json = ReadFile(report);
  EXPECT_EQ(Count(json, "\"fate\": \"left\", \"why\": \"it cannot share extents"), kSmall + 1)
      << json;
  EXPECT_EQ(Count(json, "its bytes are stored inline"), kSmall + 1) << json;
  EXPECT_TRUE(Contains(json, "\"failed\": 0, \"left_by\": {\"unable to share extents\": " +
                                 std::to_string(kSmall + 1) + "}"))
      << json;
  const long long told = ToldFreed(console, "1");
  EXPECT_EQ(told, static_cast<long long>(plain.size())) << console;
  EXPECT_GE(freed + 65536, told);
  for (const char* name : {"sa/plain", "sb/plain"}) EXPECT_TRUE(ReadFile(fs / name) == plain);
  EXPECT_TRUE(ReadFile(fs / "sb/nocow") == nocow);
  for (int k = 0; k < kSmall; ++k) {
    const std::string name = "small" + std::to_string(k);
    EXPECT_TRUE(ReadFile(fs / ("sb/" + name)) == ReadFile(fs / ("sa/" + name))) << name;
  }

  // link cannot cross a subvolume: told so, by that name.
  const RunResult l = Find(fs.path(), {"sa", "sb", "/R=link"}, temp.path());
  const std::string linkConsole = StripSpinner(l.console);
  EXPECT_EQ(l.exitCode, 0) << linkConsole;
  EXPECT_TRUE(Contains(linkConsole, "Warning: " + std::to_string(kSmall + 2) +
                                        " copies on the file system of " + fs / "sb/"))
      << linkConsole;
  EXPECT_TRUE(
      Contains(linkConsole,
               " are left as they were: each lies in another subvolume than the copy it "
               "keeps (a hard link cannot cross one); the JSON report (/J=) names each\r\n"))
      << linkConsole;
  EXPECT_NE(InodeOf(fs / "sb/plain"), 0u);
  EXPECT_TRUE(Contains(linkConsole, "Reclaimed: 0 file(s), 0 bytes freed\r\n")) << linkConsole;
  EXPECT_EQ(TemporaryNamesIn(fs.path(), ""), std::vector<std::string>());
}

// XFS: a clone that stops part way, because one of the two was rewritten
// past the first range while the run was held after its checks, keeps what
// it shared, counts those bytes, and names the file that changed.
TEST(ReclaimTest, ACloneStoppedPartWayCountsThePartAndNamesTheFileThatChanged) {
  LoopFileSystem xfs("xfs", 320);
  if (!xfs.ready()) GTEST_SKIP() << xfs.why();
  const std::string same = RandomBytes(20 << 20, 41);
  const std::string held = xfs / "held", go = xfs / "go";
  for (const char* changed : {"b/big", "a/big"}) {
    SCOPED_TRACE(changed);
    TempDir temp;
    const std::string a = xfs / "a/big", b = xfs / "b/big", path = xfs / changed;
    WriteFile(a, same);
    WriteFile(b, same);
    unlink(held.c_str());
    unlink(go.c_str());
    const long long freeBefore = FreeBytes(xfs.path());
    std::thread changer([&] {
      for (int i = 0; i < 6000 && access(held.c_str(), F_OK) != 0; ++i) usleep(10000);
      const int fd = open(path.c_str(), O_WRONLY);
      EXPECT_EQ(pwrite(fd, "changed", 7, 17 << 20), 7);
      close(fd);
      WriteFile(go, "");
    });
    const RunResult r = Find(xfs.path(), {"a", "b", "/R=clone"}, temp.path(),
                             "replace:match=/b/big:times=1:await=" + go + ":ready=" + held);
    changer.join();
    const long long freed = FreeBytes(xfs.path()) - freeBefore;
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, kExitCopiesLeft) << console;
    EXPECT_TRUE(Contains(console, "Warning: " + b +
                                      " shares only its first 16777216 of 20971520 "
                                      "bytes with the copy it keeps, " +
                                      a + ": " + path + " changed since the comparison\r\n"))
        << console;
    const long long told = ToldFreed(console, "0");
    EXPECT_EQ(told, 16 << 20) << console;
    EXPECT_GE(freed + 65536, told);
    std::string expected = same;
    expected.replace(17 << 20, 7, "changed");
    EXPECT_TRUE(ReadFile(path) == expected);
    EXPECT_TRUE(ReadFile(path == a ? b : a) == same);
    unlink(a.c_str());
    unlink(b.c_str());
  }
  unlink(held.c_str());
  unlink(go.c_str());
}

// Played by another user (nobody) in a sticky directory of root's, whose
// files are root's: a link there could be made but never removed again by
// nobody, so nothing is made and the copy is left with the reason; in a
// directory of nobody's own, with nobody's files, the copy is linked.
TEST(ReclaimTest, AnotherUsersStickyDirectoryGetsNoTemporaryName) {
  const OtherUser nobody = OtherUser::Nobody();
  if (!nobody.ready()) GTEST_SKIP() << nobody.why();
  TempDir work, temp;
  ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(temp.path().c_str(), 0777), 0);
  for (const char* dir : {"a", "shared", "own"}) MakeDirs(work / dir);
  ASSERT_EQ(chmod((work / "shared").c_str(), 01777), 0);
  ASSERT_EQ(chown((work / "own").c_str(), OtherUser::kUid, OtherUser::kGid), 0);
  WriteFile(work / "a/root", "root's bytes");
  WriteFile(work / "shared/root", "root's bytes");
  WriteFile(work / "own/mine", "nobody's bytes");
  WriteFile(work / "own/sub/mine", "nobody's bytes");
  ASSERT_EQ(chown((work / "own/sub").c_str(), OtherUser::kUid, OtherUser::kGid), 0);
  for (const char* file : {"own/mine", "own/sub/mine"})
    ASSERT_EQ(chown((work / file).c_str(), OtherUser::kUid, OtherUser::kGid), 0);
  const ino_t copy = InodeOf(work / "shared/root");
  RunOptions options = ProgramIn(work.path(), temp.path(), DUPEHUNT_PATH,
                                 {"a", "shared", "own", "/R=link"}, nobody.prefix());
  const RunResult r = RunProgram(options);
  const std::string console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, 0) << console;
  EXPECT_TRUE(Contains(console, "Warning: " + work / "shared/root" +
                                    " is left as it was: its directory is sticky and neither it "
                                    "nor the directory is yours\r\n"))
      << console;
  EXPECT_EQ(InodeOf(work / "shared/root"), copy);
  EXPECT_EQ(ReadFile(work / "shared/root"), "root's bytes");
  EXPECT_EQ(InodeOf(work / "own/sub/mine"), InodeOf(work / "own/mine"));
  EXPECT_EQ(ReadFile(work / "own/sub/mine"), "nobody's bytes");
  EXPECT_TRUE(Contains(console, "Reclaimed: 1 file(s), ")) << console;
  EXPECT_EQ(TemporaryNamesIn(work.path(), ""), std::vector<std::string>());
}

// Text that compresses about tenfold, as logs and sources do: numbered
// words of a small vocabulary, the same for the same seed.
std::string CompressibleText(size_t size, unsigned seed) {
  static const char* const kWords[] = {"alpha", "beta",     "gamma", "delta",
                                       "photo", "settings", "inbox", "archive"};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % 8];
    text += std::to_string(random() % 1000) + " ";
  }
  text.resize(size);
  return text;
}

// True once the lease on the file of inode is being broken: an open for
// writing waits on it (/proc/locks shows it BREAKING); waits at most 10 s.
bool LeaseBreaking(ino_t inode) {
  const std::string mark = ":" + std::to_string(inode) + " ";
  for (int i = 0; i < 1000; ++i) {
    const std::string locks = ReadFile("/proc/locks");
    for (size_t from = 0; from < locks.size();) {
      size_t to = locks.find('\n', from);
      if (to == std::string::npos) to = locks.size();
      const std::string line = locks.substr(from, to - from);
      if (Contains(line, "BREAKING") && Contains(line, mark)) return true;
      from = to + 1;
    }
    usleep(10000);
  }
  return false;
}

// The inode that the JSON report's fate of path gives, or 0.
unsigned long long FateInode(const std::string& report, const std::string& path) {
  const std::string entry = "{\"path\": \"" + path + "\", \"device\": ";
  const size_t at = report.find(entry);
  if (at == std::string::npos) return 0;
  const size_t inode = report.find("\"inode\": ", at);
  return inode == std::string::npos ? 0 : std::stoull(report.substr(inode + 9));
}

// Whatever order a writer's open and a link's exchange take, the copy kept
// holds its bytes and the writer's land at the name it opened; a link is
// made only where the directories on both paths let the same users search
// and write them; the figure is what the file system got back, also where
// it compresses. Every path's bytes, whether nobody can write it, the
// figure against the file system's free space, the JSON report's inodes
// and the exit code.
TEST(ReclaimTest, AReclaimChangesNobodysReachAndCountsTheBytesOnDisk) {
  const OtherUser nobody = OtherUser::Nobody();
  if (!nobody.ready()) GTEST_SKIP() << nobody.why();
  const std::string photo = RandomBytes(65536, 51), edited = "edited in inbox";
  const std::string conf = "colour = blue\nsize = 12\n" + RandomBytes(8000, 52);
  const std::string text = CompressibleText(10891264, 53);
  // The files of a case and what holds them.
  struct Tree {
    const char* type;
    const char* mountOptions;
    std::vector<std::pair<std::string, mode_t>> dirs;
    mode_t fileMode;
    std::map<std::string, std::string> files;
    const char* shutOut;  // a directory whose ACL keeps nobody out (its mode as it was)
  };
  const std::map<std::string, std::string> photoFiles = {{"archive/photo.jpg", photo},
                                                         {"inbox/photo.jpg", photo}};
  const std::map<std::string, std::string> confs = {{"pub/settings.conf", conf},
                                                    {"private/settings.conf", conf}};
  const std::map<std::string, std::string> textFiles = {{"a/notes.txt", text},
                                                        {"b/notes.txt", text}};
  const std::vector<std::pair<std::string, mode_t>> ab = {{"a", 0755}, {"b", 0755}};
  const Tree photos = {"ext4", "", {{"archive", 0755}, {"inbox", 0755}}, 0644, photoFiles, ""};
  const Tree closed = {"ext4", "", {{"pub", 0755}, {"private", 0700}}, 0666, confs, ""};
  const Tree open = {"ext4", "", {{"pub", 0755}, {"private", 0755}}, 0666, confs, ""};
  const Tree shut = {"ext4", "", {{"pub", 0755}, {"private", 0755}}, 0666, confs, "private"};
  const Tree texts = {"btrfs", "compress-force=zstd", ab, 0644, textFiles, ""};
  const Tree xfsTexts = {"xfs", "", ab, 0644, textFiles, ""};
  const std::string written = "inbox/photo.jpg";  // what a writer opens, truncates and writes
  const std::string inUse = written + " is left as it was: it is or was opened for writing\r\n";
  const std::string otherReach =
      "private/settings.conf is left as it was: the directories on its path let other users "
      "search or write them than those on the path of the copy it keeps, ";
  const std::set<std::string> noOne, pub = {"pub/settings.conf"};
  const std::set<std::string> both = {"pub/settings.conf", "private/settings.conf"};
  struct Case {
    const char* what;
    const Tree& tree;
    std::vector<std::string> args;
    const char* hold;  // where the writer comes: "replace" (before the change) or "exchanged"
    const std::set<std::string>& nobodyWrites;
    int exitCode;
    std::string warning;  // after "Warning: <the fs>/"
    long long told;       // the figure; -1: within 10% of the free space gained
  };
  const std::vector<std::string> protect = {"inbox", "archive", "/K=archive", "/R=link"};
  const std::vector<std::string> first = {"archive", "inbox", "/R=link"};
  const std::vector<std::string> confArgs = {"pub", "private", "/R=link"};
  const std::vector<std::string> linkAB = {"a", "b", "/R=link"}, cloneAB = {"a", "b", "/R=clone"};
  const Case cases[] = {
      {"a writer after the exchange, the copy kept below /K=", photos, protect, "exchanged", noOne,
       kExitCopiesLeft, inUse, 0},
      {"a writer after the exchange", photos, first, "exchanged", noOne, kExitCopiesLeft, inUse, 0},
      {"a writer before the exchange, the copy kept below /K=", photos, protect, "replace", noOne,
       kExitCopiesLeft, inUse, 0},
      {"a writer before the exchange", photos, first, "replace", noOne, kExitCopiesLeft, inUse, 0},
      {"a public and a private directory", closed, confArgs, "", pub, 0, otherReach, -1},
      {"a public directory and one whose ACL keeps nobody out", shut, confArgs, "", pub, 0,
       otherReach, -1},
      {"two public directories", open, confArgs, "", both, 0, "", -1},
      {"link on btrfs with compress-force=zstd", texts, linkAB, "", noOne, 0, "", -1},
      {"clone on btrfs with compress-force=zstd", texts, cloneAB, "", noOne, 0, "", -1},
      {"link on XFS", xfsTexts, linkAB, "", noOne, 0, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Tree& tree = c.tree;
    const std::string type = tree.type;
    LoopFileSystem fs(type,
                      type == "xfs"     ? 320
                      : type == "btrfs" ? 200
                                        : 64,
                      "", tree.mountOptions);
    if (!fs.ready()) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.what, fs.why().c_str());
      continue;
    }
    TempDir temp;
    // Every directory above the files opens to others, as /tmp does.
    ASSERT_EQ(chmod(fs.path().substr(0, fs.path().rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(chmod(fs.path().c_str(), 0755), 0);
    for (const auto& d : tree.dirs) {
      MakeDirs(fs / d.first);
      ASSERT_EQ(chmod((fs / d.first).c_str(), d.second), 0);
    }
    if (*tree.shutOut != '\0') {
      const std::string acl = PosixAcl(7, 0, 5);
      ASSERT_EQ(setxattr((fs / tree.shutOut).c_str(), "system.posix_acl_access", acl.data(),
                         acl.size(), 0),
                0)
          << strerror(errno);
    }
    std::map<std::string, std::string> after = tree.files;
    for (const auto& f : tree.files) {
      WriteFile(fs / f.first, f.second);
      ASSERT_EQ(chmod((fs / f.first).c_str(), tree.fileMode), 0);
    }
    const std::string held = temp / "held", go = temp / "go", report = temp / "report.json";
    std::string faults;
    if (*c.hold != '\0') {
      faults =
          std::string(c.hold) + ":match=" + written + ":times=1:await=" + go + ":ready=" + held;
      after[written] = edited;
    }
    // The file whose lease the writer's open breaks: the copy's own before
    // the exchange, the kept file's after it.
    const ino_t waitedOn =
        InodeOf(fs / (std::string(c.hold) == "exchanged" ? "archive/photo.jpg" : written));
    std::thread changer([&] {
      if (faults.empty()) return;
      for (int i = 0; i < 6000 && access(held.c_str(), F_OK) != 0; ++i) usleep(10000);
      std::thread writer([&] {
        const int fd = ::open((fs / written).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, edited.data(), edited.size()), static_cast<ssize_t>(edited.size()));
        close(fd);
      });
      EXPECT_TRUE(LeaseBreaking(waitedOn)) << "the writer waits on the lease";
      WriteFile(go, "");
      writer.join();
    });
    const long long freeBefore = FreeBytes(fs.path());
    std::vector<std::string> args = c.args;
    args.push_back("/J=" + report);
    const RunResult r = Find(fs.path(), args, temp.path(), faults);
    changer.join();
    const long long gained = FreeBytes(fs.path()) - freeBefore;
    const std::string console = StripSpinner(r.console);
    EXPECT_EQ(r.exitCode, c.exitCode) << console;
    for (const auto& f : after) {
      SCOPED_TRACE(f.first);
      EXPECT_TRUE(ReadFile(fs / f.first) == f.second) << "its bytes";
      EXPECT_EQ(nobody.Shell("test -w '" + fs / f.first + "'") == 0,
                c.nobodyWrites.count(f.first) != 0)
          << "whether nobody can write it";
    }
    if (c.warning.empty()) {
      EXPECT_FALSE(Contains(console, "Warning: ")) << console;
    } else {
      EXPECT_TRUE(Contains(console, "Warning: " + fs / c.warning)) << console;
      EXPECT_EQ(Count(console, "Warning: "), 1) << console;
    }
    const long long told = ToldFreed(console, c.warning.empty() ? "1" : "0");
    if (c.told >= 0) {
      EXPECT_EQ(told, c.told) << console;
    } else {
      EXPECT_GE(told * 10, gained * 9) << console << "gained " << gained;
      EXPECT_LE(told * 10, gained * 11) << console << "gained " << gained;
    }
    // The report gives each file kept or left the inode its name reaches.
    const std::string json = ReadFile(report);
    const std::string fates = json.substr(std::min(json.find("\"fates\": ["), json.size()));
    for (const auto& f : after) {
      const size_t at = fates.find("{\"path\": \"" + fs / f.first + "\"");
      ASSERT_NE(at, std::string::npos) << json;
      if (Contains(fates.substr(at, fates.find('}', at) - at), "\"fate\": \"replaced\"")) continue;
      EXPECT_EQ(FateInode(fates, fs / f.first), InodeOf(fs / f.first)) << json;
    }
    EXPECT_EQ(TemporaryNamesIn(fs.path(), ""), std::vector<std::string>());
  }
}

TEST(ReclaimTest, TheReclaimIsRefusedWithADeleteListOrAnUnknownMode) {
  TempDir work, temp;
  WriteFile(work / "t/a", "same");
  WriteFile(work / "t/b", "same");
  const struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"t", "/R=link", "/D=list.txt"}, "/R= and /D= exclude each other.\r\n"},
      {{"t", "/d=list.txt", "/r=clone"}, "/R= and /D= exclude each other.\r\n"},
      {{"t", "/R=copy"}, "/R= takes clone or link.\r\n"},
      {{"t", "/R="}, "/R= takes clone or link.\r\n"},
      {{"t", "/R=link", "/R=clone"}, "Too many reclaim modes.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why + c.args.back());
    const RunResult r = Find(work.path(), c.args, temp.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.console, "\r\n" + c.why + "USAGE:   dupehunt ")) << r.console;
    EXPECT_FALSE(Contains(r.console, "Scanning path")) << r.console;
    EXPECT_EQ(ListDir(work.path()), std::vector<std::string>{"t"});
    EXPECT_EQ(InodeOf(work / "t/a") == InodeOf(work / "t/b"), false);
  }
  // Either case of the value is taken.
  const RunResult r = Find(work.path(), {"t", "/r=LINK"}, temp.path());
  EXPECT_EQ(r.exitCode, 0) << r.console;
  EXPECT_EQ(InodeOf(work / "t/a"), InodeOf(work / "t/b"));
}

TEST(ReclaimTest, EscStopsTheReclaimBetweenTwoCopies) {
  TempDir work, temp;
  for (const char* name : {"a/1", "b/1", "a/2", "b/2"}) WriteFile(work / name, name + 2);
  const std::string held = work.path() + "-held", go = work.path() + "-go";
  // Held before the first copy is linked: ESC is typed meanwhile, and the
  // reclaim stops before the second.
  RunOptions options =
      ProgramIn(work.path(), temp.path(), DUPEHUNT_FAULTY_PATH, {"a", "b", "/R=link"});
  AddFaults(&options, "replace:times=1:await=" + go + ":ready=" + held);
  options.cookedInput = true;
  std::thread typist([&] {
    for (int i = 0; i < 6000 && access(held.c_str(), F_OK) != 0; ++i) usleep(10000);
    WriteFile(go, "");
  });
  options.actions = {{"[fault: waiting]", "\x1b", 0, 0}};
  const RunResult r = RunProgram(options);
  typist.join();
  unlink(held.c_str());
  unlink(go.c_str());
  const std::string console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, kExitCopiesLeft) << console;
  EXPECT_TRUE(r.terminalRestored);
  EXPECT_TRUE(Contains(console, "Reclaimed: 1 file(s), ")) << console;
  EXPECT_TRUE(Contains(console, "Reclaim stopped by user: 1 file(s) left as they were.\r\n"))
      << console;
  // One group is one file now, the other untouched; every path reads as before.
  const bool first = InodeOf(work / "a/1") == InodeOf(work / "b/1");
  const bool second = InodeOf(work / "a/2") == InodeOf(work / "b/2");
  EXPECT_NE(first, second);
  for (const char* name : {"a/1", "b/1", "a/2", "b/2"}) EXPECT_EQ(ReadFile(work / name), name + 2);
}

// The README's worked example of the reclaim: the tree of its photos, the
// command it shows, and the line it says the run ends with.
TEST(ReclaimTest, TheReadmeWorkedExampleRunsAsShown) {
  const std::string readme = ReadFile(README_PATH);
  const size_t at = readme.find("### Find, then reclaim: a worked example");
  ASSERT_NE(at, std::string::npos);
  const std::string example = readme.substr(at, readme.find("\n## ", at) - at);
  const size_t command = example.find("\n    $ dupehunt ");
  const size_t done = example.find("\n    Reclaimed: ");
  ASSERT_NE(command, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  const std::string line =
      example.substr(command + 7, example.find('\n', command + 1) - command - 7);
  const std::string reclaimed = example.substr(done + 5, example.find('\n', done + 1) - done - 5);

  TempDir home, temp;
  struct statvfs fs;
  ASSERT_EQ(statvfs(home.path().c_str(), &fs), 0);
  if (fs.f_frsize != 4096) GTEST_SKIP() << "the example's figure is that of 4 KiB blocks";
  const std::string beach = RandomBytes(2000000, 11), party = RandomBytes(1500000, 12);
  WriteFile(home / "photos/2019/beach.jpg", beach);
  WriteFile(home / "photos/2019/party.jpg", party);
  WriteFile(home / "photos/backup/beach.jpg", beach);
  WriteFile(home / "photos/backup/beach (1).jpg", beach);
  WriteFile(home / "photos/backup/party.jpg", party);
  // The command's words, "~" as the shell would expand it.
  std::vector<std::string> args;
  for (size_t from = 0; from < line.size();) {
    size_t to = line.find(' ', from);
    if (to == std::string::npos) to = line.size();
    std::string word = line.substr(from, to - from);
    if (word.compare(0, 2, "~/") == 0) word = home.path() + word.substr(1);
    args.push_back(word);
    from = to + 1;
  }
  ASSERT_EQ(args.front(), "dupehunt");
  args.erase(args.begin());
  const RunResult r = RunProgram(ProgramIn(home.path(), temp.path(), DUPEHUNT_PATH, args));
  const std::string console = StripSpinner(r.console);
  EXPECT_EQ(r.exitCode, 0) << console;
  EXPECT_TRUE(Contains(console, "Done.\r\n" + reclaimed + "\r\n")) << console << reclaimed;
  const ino_t kept = InodeOf(home / "photos/2019/beach.jpg");
  EXPECT_EQ(InodeOf(home / "photos/backup/beach.jpg"), kept);
  EXPECT_EQ(InodeOf(home / "photos/backup/beach (1).jpg"), kept);
  EXPECT_EQ(InodeOf(home / "photos/backup/party.jpg"), InodeOf(home / "photos/2019/party.jpg"));
  EXPECT_TRUE(ReadFile(home / "photos/backup/beach (1).jpg") == beach);
  EXPECT_TRUE(ReadFile(home / "photos/backup/party.jpg") == party);
}

}  // namespace
