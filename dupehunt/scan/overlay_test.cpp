// Overlays, other views and protected directories whatever the file system,
// seen from outside: real overlays whose layers the mount table does not
// name as they are (relative names, a renamed layer, overlays stacked, the
// table hidden), FUSE views (bindfs, mergerfs) scanned beside what they
// show, a layer and a protected directory on btrfs reached through a bind
// mount, and a protected directory inside an overlay. Each case shows the
// exit code, the delete list, and that every only copy still holds its
// bytes once Purgon32 has run on the list.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/json_report_reader.h"
#include "testing/loop_file_system.h"
#include "testing/pty_run.h"
#include "testing/run_options.h"
#include "testing/test_support.h"

namespace {

const std::string kPhoto = "the only photo\n";

// The mounts of one case, detached in the reverse order of their making when
// it ends, also after a failed assertion.
class Mounts {
 public:
  ~Mounts() {
    while (!Made.empty()) Made.pop_back();
  }
  // Mounts as ScopedMount does, called from the directory from when given
  // (where relative layer names are taken from); false, with why(), where
  // the machine refuses.
  bool Add(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const std::string& data = "", const std::string& from = "") {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr || (!from.empty() && chdir(from.c_str()) != 0)) {
      Why = "cannot change into " + from;
      return false;
    }
    Made.emplace_back(new ScopedMount(source, target, type, flags, data));
    if (chdir(here) != 0) Why = "cannot change back";
    if (!Made.back()->mounted()) Why = Made.back()->why();
    return Why.empty();
  }
  // An overlay at target over the lower layers lowers (colon-separated).
  bool Overlay(const std::string& target, const std::string& lowers, const std::string& upper,
               const std::string& work, const std::string& from = "") {
    return Add("overlay", target, "overlay", 0,
               "lowerdir=" + lowers + ",upperdir=" + upper + ",workdir=" + work, from);
  }
  const std::string& why() const { return Why; }

 private:
  std::vector<std::unique_ptr<ScopedMount>> Made;
  std::string Why;
};

// btrfs on a loop device (LoopFileSystem) with a subvolume sv; unmounted
// and detached when the object goes away, also after a failed assertion.
// ready() is false where the machine refuses, and why() says why.
class Btrfs {
 public:
  Btrfs() {
    std::string output;
    if (!Fs.ready())
      Why = Fs.why();
    else if (!Shell("btrfs subvolume create " + Fs / "sv", &output))
      Why = "cannot make a subvolume: " + output;
  }

  bool ready() const { return Why.empty(); }
  const std::string& why() const { return Why; }
  // A path in the subvolume.
  std::string operator/(const std::string& relative) const { return Fs / ("sv/" + relative); }

 private:
  LoopFileSystem Fs{"btrfs", 300};
  std::string Why;
};

std::string Skipped(const std::string& layer, const std::string& overlay) {
  return "Warning: skipped " + layer + ": a layer of the overlay " + overlay + "\r\n";
}

std::string Unresolved(const std::string& overlay, const std::string& why) {
  return "Warning: the overlay " + overlay + " cannot be resolved (" + why +
         "): no group that holds its files and files outside it is listed or reclaimed\r\n";
}

std::string NotListed(const std::string& first) {
  return "Warning: nothing of the group of " + first +
         " is listed: it holds files seen through an overlay that cannot be resolved and files "
         "outside it\r\n";
}

// The finder run on starts with /D= (and the extra arguments), then
// Purgon32 on its list: what each showed and did.
struct Outcome {
  RunResult found;
  std::string list;
  RunResult purged;
};

Outcome FindThenPurge(const std::string& dir, std::vector<std::string> args,
                      const std::vector<std::string>& prefix = {}) {
  TempDir out;
  args.push_back("/D=" + (out / "list.txt"));
  RunOptions options = ProgramIn(dir, out.path(), DUPEHUNT_PATH, args, prefix);
  options.timeoutMs = 120000;
  Outcome outcome;
  outcome.found = RunProgram(options);
  outcome.found.console = StripSpinner(outcome.found.console);
  outcome.list = ReadFile(out / "list.txt");
  if (FileExists(out / "list.txt"))
    outcome.purged = RunProgram(ProgramIn(out.path(), "", PURGON_PATH, {"list.txt"}));
  return outcome;
}

// One overlay case: its fixture below dir (mounted through mounts; false
// with the reason where the machine refuses), the start paths, the words
// put before the finder (a namespace of its own), the warnings it must show
// once each, the list's lines, and the files that must keep kPhoto.
// A build with AddressSanitizer checks for leaks at exit, which needs /proc
// (and reads its own options from there): a finder without /proc ends with
// its error there.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kLeakCheckNeedsProc = true;
#else
constexpr bool kLeakCheckNeedsProc = false;
#endif

struct OverlayCase {
  const char* what;
  std::function<bool(const std::string& dir, Mounts* mounts, std::string* why)> build;
  std::vector<std::string> starts;
  std::vector<std::string> prefix;
  std::function<std::vector<std::string>(const std::string& dir)> warnings;
  std::function<std::vector<std::string>(const std::string& dir)> listed;
  std::vector<std::string> kept;
};

// ov/lower holds p.jpg (kPhoto) and, with another, q.txt; ov/upper is
// empty.
void MakeLayers(const std::string& dir, bool another = true) {
  WriteFile(dir + "/ov/lower/p.jpg", kPhoto);
  if (another) WriteFile(dir + "/ov/lower/q.txt", "another file\n");
  MakeDirs(dir + "/ov/upper");
  MakeDirs(dir + "/ov/work");
  MakeDirs(dir + "/ov/merged");
}

bool MountAbsolute(const std::string& dir, Mounts* mounts, bool another = true) {
  MakeLayers(dir, another);
  return mounts->Overlay(dir + "/ov/merged", dir + "/ov/lower", dir + "/ov/upper",
                         dir + "/ov/work");
}

// m2 over m1 over L, each upper on the disk; m2's upper holds a file of its
// own when upperHolds.
bool MountStacked(const std::string& dir, Mounts* mounts, bool upperHolds) {
  WriteFile(dir + "/n/L/p.jpg", kPhoto);
  for (const char* name : {"u1", "w1", "m1", "u2", "w2", "m2"}) MakeDirs(dir + "/n/" + name);
  if (upperHolds) WriteFile(dir + "/n/u2/own.txt", "m2's own\n");
  return mounts->Overlay(dir + "/n/m1", dir + "/n/L", dir + "/n/u1", dir + "/n/w1") &&
         mounts->Overlay(dir + "/n/m2", dir + "/n/m1", dir + "/n/u2", dir + "/n/w2");
}

std::vector<std::string> None(const std::string&) { return {}; }

// The overlay is resolved, its layers passed by, or kept apart: the only
// copy, reached through a layer, is never listed beside its view.
TEST(OverlayTest, AnOverlayIsResolvedByIdentityOrKeptApartAndItsOnlyCopySurvives) {
  // A namespace of the finder's own, where /proc is gone.
  const std::vector<std::string> withoutProc = {"/usr/bin/unshare",
                                                "-m",
                                                "--propagation",
                                                "private",
                                                "/bin/sh",
                                                "-c",
                                                "/usr/bin/umount -l /proc && exec \"$0\" \"$@\""};
  std::unique_ptr<Btrfs> btrfs;
  const OverlayCase cases[] = {
      {"relative layer names, resolved beside the mount point",
       [](const std::string& dir, Mounts* mounts, std::string*) {
         MakeLayers(dir);
         return mounts->Add("overlay", dir + "/ov/merged", "overlay", 0,
                            "lowerdir=lower,upperdir=upper,workdir=work", dir + "/ov");
       },
       {"ov/merged", "ov/lower"},
       {},
       [](const std::string& dir) {
         return std::vector<std::string>{Skipped(dir + "/ov/lower", dir + "/ov/merged")};
       },
       None,
       {"ov/lower/p.jpg", "ov/merged/p.jpg"}},
      {"a layer renamed after mounting",
       [](const std::string& dir, Mounts* mounts, std::string*) {
         if (!MountAbsolute(dir, mounts)) return false;
         return rename((dir + "/ov/lower").c_str(), (dir + "/ov/lower.old").c_str()) == 0;
       },
       {"ov/merged", "ov/lower.old"},
       {},
       [](const std::string& dir) {
         return std::vector<std::string>{
             Unresolved(dir + "/ov/merged", "its layer " + dir + "/ov/lower is not found"),
             NotListed(dir + "/ov/merged/p.jpg"), NotListed(dir + "/ov/merged/q.txt")};
       },
       None,
       {"ov/lower.old/p.jpg", "ov/merged/p.jpg"}},
      {"a layer renamed and an empty directory put at its name",
       [](const std::string& dir, Mounts* mounts, std::string*) {
         if (!MountAbsolute(dir, mounts, false)) return false;
         return rename((dir + "/ov/lower").c_str(), (dir + "/ov/lower.old").c_str()) == 0 &&
                mkdir((dir + "/ov/lower").c_str(), 0755) == 0;
       },
       {"ov/merged", "ov/lower.old"},
       {},
       [](const std::string& dir) {
         return std::vector<std::string>{
             Unresolved(dir + "/ov/merged", "it shows p.jpg, which its layers do not hold"),
             NotListed(dir + "/ov/merged/p.jpg")};
       },
       None,
       {"ov/lower.old/p.jpg", "ov/merged/p.jpg"}},
      {"only the overlay of a renamed layer: its own groups are listed as before",
       [](const std::string& dir, Mounts* mounts, std::string*) {
         WriteFile(dir + "/ov/lower/a/p.jpg", kPhoto);
         WriteFile(dir + "/ov/lower/b/p.jpg", kPhoto);
         if (!MountAbsolute(dir, mounts)) return false;
         return rename((dir + "/ov/lower").c_str(), (dir + "/ov/lower.old").c_str()) == 0;
       },
       {"ov/merged/a", "ov/merged/b"},
       {},
       [](const std::string& dir) {
         return std::vector<std::string>{
             Unresolved(dir + "/ov/merged", "its layer " + dir + "/ov/lower is not found")};
       },
       [](const std::string& dir) { return std::vector<std::string>{dir + "/ov/merged/b/p.jpg"}; },
       {"ov/lower.old/a/p.jpg", "ov/lower.old/b/p.jpg", "ov/merged/a/p.jpg"}},
      {"stacked overlays, the upper one showing a file of its own: resolved through both",
       [](const std::string& dir, Mounts* mounts, std::string*) {
         return MountStacked(dir, mounts, true);
       },
       {"n/m2", "n/L"},
       {},
       [](const std::string& dir) {
         return std::vector<std::string>{Skipped(dir + "/n/L", dir + "/n/m2")};
       },
       None,
       {"n/L/p.jpg", "n/m2/p.jpg"}},
      {"stacked overlays, the upper one with an empty upper layer: kept apart",
       [](const std::string& dir, Mounts* mounts, std::string*) {
         return MountStacked(dir, mounts, false);
       },
       {"n/m2", "n/L"},
       {},
       [](const std::string& dir) {
         return std::vector<std::string>{
             Unresolved(dir + "/n/m2", "nothing it shows tells that " + dir + "/n/u2 is its layer"),
             NotListed(dir + "/n/m2/p.jpg")};
       },
       None,
       {"n/L/p.jpg", "n/m2/p.jpg"}},
      {"the mount table hidden in a namespace of the finder's own",
       [](const std::string& dir, Mounts* mounts, std::string*) {
         return MountAbsolute(dir, mounts);
       },
       {"ov/merged", "ov/lower"},
       withoutProc,
       [](const std::string& dir) {
         return std::vector<std::string>{
             Unresolved(dir + "/ov/merged", "the mount table cannot be read"),
             NotListed(dir + "/ov/merged/p.jpg"), NotListed(dir + "/ov/merged/q.txt")};
       },
       None,
       {"ov/lower/p.jpg", "ov/merged/p.jpg"}},
      {"a layer on btrfs reached through a bind mount of its subdirectory",
       [&btrfs](const std::string& dir, Mounts* mounts, std::string* why) {
         btrfs.reset(new Btrfs);
         if (!btrfs->ready()) {
           *why = btrfs->why();
           return false;
         }
         const Btrfs& fs = *btrfs;
         WriteFile(fs / "lower/sub/p.jpg", kPhoto);
         WriteFile(dir + "/ov/upper/own.txt", "the overlay's own\n");
         MakeDirs(dir + "/ov/work");
         MakeDirs(dir + "/ov/merged");
         MakeDirs(dir + "/sub-bind");
         return mounts->Overlay(dir + "/ov/merged", fs / "lower", dir + "/ov/upper",
                                dir + "/ov/work") &&
                mounts->Add(fs / "lower/sub", dir + "/sub-bind", nullptr, MS_BIND);
       },
       {"ov/merged", "sub-bind"},
       {},
       [](const std::string& dir) {
         return std::vector<std::string>{Skipped(dir + "/sub-bind", dir + "/ov/merged")};
       },
       None,
       {"sub-bind/p.jpg", "ov/merged/sub/p.jpg"}},
  };
  for (const OverlayCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (kLeakCheckNeedsProc && c.prefix == withoutProc) {
      printf("[  SKIPPED ] %s: the leak checker of this build cannot run without /proc\n", c.what);
      continue;
    }
    TempDir dir;
    std::string why;
    {
      Mounts mounts;
      if (!c.build(dir.path(), &mounts, &why)) {
        if (why.empty()) why = mounts.why();
        printf("[  SKIPPED ] %s: %s\n", c.what, why.c_str());
        btrfs.reset();
        continue;
      }
      const Outcome o = FindThenPurge(dir.path(), c.starts, c.prefix);
      EXPECT_EQ(o.found.exitCode, 0) << o.found.console;
      const std::vector<std::string> warnings = c.warnings(dir.path());
      for (const std::string& warning : warnings)
        EXPECT_EQ(Count(o.found.console, warning), 1) << warning << o.found.console;
      EXPECT_EQ(Count(o.found.console, "Warning: "), static_cast<int>(warnings.size()))
          << o.found.console;
      EXPECT_EQ(Lines(o.list), c.listed(dir.path())) << o.found.console;
      EXPECT_EQ(o.purged.exitCode, 0) << o.purged.console;
      for (const std::string& kept : c.kept) EXPECT_EQ(ReadFile(dir / kept), kPhoto) << kept;
    }
    // Unmounted: the layers themselves still hold the only copy.
    for (const std::string& kept : c.kept) {
      const bool shownByAMount = kept.compare(0, 10, "ov/merged/") == 0 ||
                                 kept.compare(0, 3, "n/m") == 0 ||
                                 kept.compare(0, 9, "sub-bind/") == 0;
      if (!shownByAMount) {
        EXPECT_EQ(ReadFile(dir / kept), kPhoto) << kept;
      }
    }
    if (btrfs) {
      EXPECT_EQ(ReadFile(*btrfs / "lower/sub/p.jpg"), kPhoto);
    }
    btrfs.reset();
  }
}

// /K= protects the files of a directory reached by another name: through a
// bind mount of its subdirectory on btrfs (a subvolume's device number is
// not the mount table's), and through the layer of an overlay it lies in.
TEST(OverlayTest, AProtectedDirectoryHoldsThroughBtrfsBindMountsAndOverlayLayers) {
  const std::string kKept = "the protected copy\n";
  struct Case {
    const char* what;
    std::function<bool(const std::string& dir, std::unique_ptr<Btrfs>* fs, Mounts* mounts,
                       std::string* why, std::string* keep)>
        build;
    std::vector<std::string> starts;
    const char* protectedCopy;  // below dir
  } cases[] = {
      {"a bind mount of a subdirectory of a btrfs subvolume",
       [&kKept](const std::string& dir, std::unique_ptr<Btrfs>* made, Mounts* mounts,
                std::string* why, std::string* keep) {
         made->reset(new Btrfs);
         const Btrfs& fs = **made;
         if (!fs.ready()) {
           *why = fs.why();
           return false;
         }
         WriteFile(fs / "keep/sub/k.jpg", kKept);
         MakeDirs(dir + "/kb");
         *keep = fs / "keep";
         return mounts->Add(fs / "keep/sub", dir + "/kb", nullptr, MS_BIND);
       },
       {"other", "kb"},
       "kb/k.jpg"},
      {"the lower layer of an overlay the protected directory lies in",
       [&kKept](const std::string& dir, std::unique_ptr<Btrfs>*, Mounts* mounts, std::string*,
                std::string* keep) {
         WriteFile(dir + "/ov/lower/keep/k.jpg", kKept);
         *keep = dir + "/ov/merged/keep";
         return MountAbsolute(dir, mounts);
       },
       {"other", "ov/lower"},
       "ov/lower/keep/k.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::unique_ptr<Btrfs> fs;
    Mounts mounts;
    std::string why, keep;
    WriteFile(dir / "other/k.jpg", kKept);
    if (!c.build(dir.path(), &fs, &mounts, &why, &keep)) {
      if (why.empty()) why = mounts.why();
      printf("[  SKIPPED ] %s: %s\n", c.what, why.c_str());
      continue;
    }
    std::vector<std::string> args = c.starts;
    args.push_back("/K=" + keep);
    const Outcome o = FindThenPurge(dir.path(), args);
    EXPECT_EQ(o.found.exitCode, 0) << o.found.console;
    EXPECT_FALSE(Contains(o.found.console, "Warning: ")) << o.found.console;
    // The first copy found is listed: the protected one is kept.
    EXPECT_EQ(Lines(o.list), std::vector<std::string>{dir / "other/k.jpg"});
    EXPECT_EQ(o.purged.exitCode, 0) << o.purged.console;
    EXPECT_EQ(ReadFile(dir / c.protectedCopy), kKept);
    EXPECT_FALSE(FileExists(dir / "other/k.jpg"));
  }
}

// The files of a group held back at an overlay's boundary have a fate in
// the JSON report: left, for the reason the warning gives; a group of the
// overlay's own is listed as before.
TEST(OverlayTest, TheReportLeavesTheFilesOfAGroupHeldBackAtTheBoundary) {
  const std::string missing = JsonReaderMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  TempDir out;
  Mounts mounts;
  WriteFile(dir / "ov/upper/u1.txt", "the overlay's own\n");
  WriteFile(dir / "ov/upper/u2.txt", "the overlay's own\n");
  if (!MountAbsolute(dir.path(), &mounts)) GTEST_SKIP() << mounts.why();
  ASSERT_EQ(rename((dir / "ov/lower").c_str(), (dir / "ov/lower.old").c_str()), 0);
  RunOptions options = ProgramIn(
      dir.path(), out.path(), DUPEHUNT_PATH,
      {"ov/merged", "ov/lower.old", "/D=" + (out / "list.txt"), "/J=" + (out / "r.json")});
  const RunResult r = RunProgram(options);
  EXPECT_EQ(r.exitCode, 0) << r.console;
  std::string read;
  ASSERT_TRUE(ReadJsonReport(DUPEHUNT_REPORT_SCHEMA, out / "r.json", out.path(), &read)) << read;
  const std::string why =
      " it holds files seen through an overlay that cannot be resolved and files outside it\n";
  for (const char* name :
       {"ov/merged/p.jpg", "ov/lower.old/p.jpg", "ov/merged/q.txt", "ov/lower.old/q.txt"}) {
    EXPECT_EQ(Count(read, "fate left " + Hex(dir / name) + why), 1) << name << "\n" << read;
  }
  EXPECT_EQ(Count(read, "fate left "), 4) << read;
  // The overlay's own group: one copy kept, the other listed.
  const std::vector<std::string> listed = Lines(ReadFile(out / "list.txt"));
  ASSERT_EQ(listed.size(), 1u) << r.console;
  EXPECT_EQ(Count(read, "fate listed " + Hex(listed.front()) + " \n"), 1) << read;
  EXPECT_EQ(Count(read, "fate kept "), 1) << read;
  // The same words as the warning.
  EXPECT_EQ(Count(read, "warning nothing of the group of " + dir / "ov/merged/p.jpg" +
                            " is listed:" + why),
            1)
      << read;
}

// /R=link on an overlay changes nothing: a link there would copy the lower
// layer's file up, taking space instead of freeing it. One warning, the
// copies as they were, nothing copied up.
TEST(OverlayTest, LinkOnAnOverlayChangesNothingWithOneWarning) {
  TempDir dir;
  Mounts mounts;
  MakeLayers(dir.path(), false);
  WriteFile(dir / "ov/lower/p2.jpg", kPhoto);
  WriteFile(dir / "ov/lower/p3.jpg", kPhoto);
  if (!MountAbsolute(dir.path(), &mounts, false)) GTEST_SKIP() << mounts.why();
  struct stat before;
  ASSERT_EQ(stat((dir / "ov/lower/p2.jpg").c_str(), &before), 0);
  RunOptions options = ProgramIn(dir.path(), "", DUPEHUNT_PATH, {"ov/merged", "/R=link"});
  const RunResult r = RunProgram(options);
  EXPECT_EQ(r.exitCode, 0) << r.console;
  EXPECT_EQ(Count(r.console,
                  " lies on an overlay, where a link frees nothing: no copy on it was "
                  "changed\r\n"),
            1)
      << r.console;
  EXPECT_EQ(Count(r.console, "Warning: "), 1) << r.console;
  EXPECT_TRUE(Contains(r.console, "Reclaimed: 0 file(s), 0 bytes freed\r\n")) << r.console;
  EXPECT_EQ(ListDir(dir / "ov/upper"), std::vector<std::string>());
  struct stat after;
  ASSERT_EQ(stat((dir / "ov/lower/p2.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
}

// A FUSE file system mounted by command (a program that mounts and
// returns) at target; unmounted when the object goes away, also after a
// failed assertion. mounted() is false, with why(), where the machine
// refuses (no program, no /dev/fuse).
class FuseMount {
 public:
  FuseMount(const std::string& command, const std::string& target) : Target(target) {
    std::string output;
    if (!Shell(command + " 2>&1", &output)) Why = command + ": " + output;
  }
  ~FuseMount() {
    if (Why.empty())
      (void)Shell("fusermount -u '" + Target + "' 2>/dev/null || umount '" + Target +
                  "' 2>/dev/null");
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool mounted() const { return Why.empty(); }
  const std::string& why() const { return Why; }

 private:
  std::string Target;
  std::string Why;
};

// A FUSE view (bindfs of a directory, a mergerfs pool of two branches)
// scanned beside what it shows, in either order: no group that holds files
// of both is listed, so the only copy, reached both ways, survives, with one
// warning for the file system and one for each such group. A tree scanned
// only through the view, or only outside it, lists as it always did,
// without a warning.
TEST(ViewTest, AFuseViewBesideItsSourceListsNothingAcrossItAndTheOnlyCopySurvives) {
  const std::string pair = "two copies\n";
  const char* const bindfs = "bindfs --no-allow-other data view";
  const char* const mergerfs = "mergerfs \"$PWD/data:$PWD/b2\" view";
  const struct Case {
    const char* what;
    const char* command;  // mounts view, run in dir
    std::vector<std::string> starts;
  } cases[] = {
      {"bindfs, the view first", bindfs, {"view", "data"}},
      {"bindfs, the source first", bindfs, {"data", "view"}},
      {"mergerfs, the pool first", mergerfs, {"view", "data"}},
      {"mergerfs, the branch first", mergerfs, {"data", "view"}},
      {"bindfs, only the view", bindfs, {"view"}},
      {"bindfs, only the source", bindfs, {"data"}},
      {"mergerfs, only the pool", mergerfs, {"view"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the view and its source are scanned.
    const bool crosses = c.starts.size() == 2;
    TempDir dir;
    WriteFile(dir / "data/only.jpg", kPhoto);
    WriteFile(dir / "data/a.txt", pair);
    WriteFile(dir / "data/b.txt", pair);
    MakeDirs(dir / "b2");
    MakeDirs(dir / "view");
    {
      FuseMount view("cd '" + dir.path() + "' && " + c.command, dir / "view");
      if (!view.mounted()) GTEST_SKIP() << view.why();
      std::vector<std::string> listed;
      if (!crosses) listed.push_back(dir / (c.starts[0] + "/b.txt"));
      const Outcome o = FindThenPurge(dir.path(), c.starts);
      EXPECT_EQ(o.found.exitCode, 0) << o.found.console;
      const std::string viewWarning = "Warning: the file system of " + (dir / "view") +
                                      " can show another's files (FUSE): no group that holds "
                                      "its files and files outside it is listed or reclaimed\r\n";
      const std::string groupWarning =
          " is listed: it holds files seen through a file system that can show another's files "
          "(FUSE) and files outside it\r\n";
      EXPECT_EQ(Count(o.found.console, viewWarning), crosses ? 1 : 0) << o.found.console;
      EXPECT_EQ(Count(o.found.console, groupWarning), crosses ? 2 : 0) << o.found.console;
      EXPECT_EQ(Count(o.found.console, "Warning: "), crosses ? 3 : 0) << o.found.console;
      EXPECT_EQ(Lines(o.list), listed) << o.found.console;
      EXPECT_EQ(o.purged.exitCode, 0) << o.purged.console;
    }
    // Unmounted: the source holds the only copy, and the pair as listed.
    EXPECT_EQ(ReadFile(dir / "data/only.jpg"), kPhoto);
    EXPECT_EQ(ReadFile(dir / "data/a.txt"), pair);
    EXPECT_EQ(FileExists(dir / "data/b.txt"), crosses);
    EXPECT_EQ(ReadFile(dir / (crosses ? "data/b.txt" : "data/a.txt")), pair);
  }
}

}  // namespace
