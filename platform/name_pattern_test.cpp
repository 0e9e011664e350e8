// Shell patterns against single names: the platform's own matching, and the
// matcher of the Win32 layer, which must agree with fnmatch but for case.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_shared.h"
#include "platform/text.h"

namespace {

// Each row is checked three ways: NameMatchesPattern (text.h) and MatchShellPattern without
// folding must both give exact, and MatchShellPattern with folding must give folded. Rows that are
// alike in both columns do not depend on case at all.
TEST(NamePattern, MatchesAsFnmatchDoesAndWithoutCaseOnWin32) {
  const struct {
    const char* pattern;
    const char* name;
    bool exact;   // POSIX: fnmatch, bytes as they are
    // Folding touches only ASCII letters, so the last row's bytes above 127 compare as they are
    // either way.
    bool folded;  // Win32: ASCII letters of either case alike
  } cases[] = {
      {"cache", "cache", true, true},
      {"cache", "Cache", false, true},
      {"cache", "cache2", false, false},
      {"*.tmp", "a.tmp", true, true},
      {"*.tmp", ".tmp", true, true},
      {"*.tmp", "a.TMP", false, true},
      {"*.tmp", "a.tmp.keep", false, false},
      {"*", "", true, true},
      {"a*b*c", "aXbYbZc", true, true},
      {"a*b*c", "aXbYbZ", false, false},
      {"??", "ab", true, true},
      {"??", "abc", false, false},
      {"copy[0-9]", "copy7", true, true},
      {"copy[0-9]", "copyx", false, false},
      {"[!a]*", "bcd", true, true},
      {"[^a]*", "abc", false, false},
      {"[]x]", "]", true, true},
      {"[a-c]", "B", false, true},
      {"[A-C]", "b", false, true},
      {"[abc", "[abc", true, true},
      {"\\*", "*", true, true},
      {"\\*", "a", false, false},
      {"[\\]]", "]", true, true},
      {"\xe9t\xe9", "\xe9t\xe9", true, true},
  };
  // Traces: "[]x]" against "]" matches because a "]" right after the opening "[" is taken as a
  // member of the set, not its end. "[abc" against "[abc" matches because a set that never closes
  // makes its "[" an ordinary byte, and "abc" then follows literally.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
    EXPECT_EQ(NameMatchesPattern(c.pattern, c.name), c.exact);
    EXPECT_EQ(MatchShellPattern(c.pattern, c.name, false), c.exact);
    // "[a-c]" against "B" fails in the range itself, and with folding 'B' is tried again as 'b',
    // which lies between 'a' and 'c'; "[A-C]" against "b" works the same way the other round.
    EXPECT_EQ(MatchShellPattern(c.pattern, c.name, true), c.folded);
  }
}

// A prefix is not enough: "/a/keeper/f" shares "/a/keep", but the byte after it is 'e', not a
// separator. The same holds for "/a/kee", which is shorter than the directory. "/" already ends in
// its separator, so every path under it is within. A trailing backslash counts as no separator in
// these expectations.
TEST(NamePattern, PathWithinADirectoryIsThatDirectoryOrBelowIt) {
  const struct {
    const char* path;
    const char* dir;
    bool within;
  } cases[] = {
      {"/a/keep", "/a/keep", true},     {"/a/keep/f", "/a/keep", true},
      {"/a/keep/x/f", "/a/keep", true}, {"/a/keeper/f", "/a/keep", false},
      {"/a/kee", "/a/keep", false},     {"/a/f", "/", true},
      {"/a/Keep/f", "/a/keep", false},  {"/a/keep\\x/f", "/a/keep\\", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.dir);
    EXPECT_EQ(PathWithin(c.path, c.dir), c.within);
  }
  // The Win32 rule, without regard to case.
  EXPECT_TRUE(PathWithinDir("/a/Keep/f", "/a/keep", true));
  // Even with case ignored, the byte after "/a/keep" is 'e', so "/a/Keeper/f" is not within it.
  EXPECT_FALSE(PathWithinDir("/a/Keeper/f", "/a/keep", true));
}

// Only the three overlay lines are kept; the ext4 and proc lines are not. The optional "shared:7
// master:2" fields do not shift the fields after them. Table escapes are undone before the
// overlay's own: "/l/a\134:b" becomes "/l/a\:b", and that escaped colon then keeps "/l/a:b" as one
// layer. "/x::/data" gives no empty layer. Each "lowerdir+=" and "datadir+=" adds one layer, in
// the order written.
TEST(MountTable, OverlaysAreReadWithTheirLayersAndEscapesUndone) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "47 22 0:40 / /srv/my\\040view rw,relatime shared:7 master:2 - overlay overlay "
      "rw,lowerdir=/l/a\\134:b:/l/c\\054d,upperdir=/u\\040p,workdir=/w,uuid=on\n"
      "48 22 0:41 / /ro rw - overlay overlay ro,lowerdir=/x::/data\n"
      "49 22 0:42 / /new rw - overlay overlay rw,lowerdir+=/n1,lowerdir+=/n2,datadir+=/n3\n"
      "50 22 0:43 / /proc rw - proc proc rw";
  const std::vector<OverlayMount> mounts = OverlayMountsIn(table);
  ASSERT_EQ(mounts.size(), 3u);
  const auto paths = [](const OverlayMount& mount) {
    std::vector<std::string> layers;
    for (const OverlayLayer& layer : mount.layers) layers.push_back(layer.path);
    return layers;
  };
  EXPECT_EQ(mounts[0].mountPoint, "/srv/my view");
  EXPECT_EQ(paths(mounts[0]), (std::vector<std::string>{"/u p", "/l/a:b", "/l/c,d"}));
  EXPECT_EQ(mounts[1].mountPoint, "/ro");
  EXPECT_EQ(paths(mounts[1]), (std::vector<std::string>{"/x", "/data"}));
  EXPECT_EQ(paths(mounts[2]), (std::vector<std::string>{"/n1", "/n2", "/n3"}));
}

// For "/data/archive" on 8:2, the mount at /data shows root "/", so the directory lies at
// "/archive" in that file system. Mounts whose root is "/archive" or lies below it count:
// /srv/arch and /mnt/sub. /mnt/near's "/archived" does not count, because it continues with 'd'
// rather than a separator. For "/data", every 8:2 mount counts. The /mnt/home mount is 8:3, so
// 8:2's directories never reach it, and no 8:3 mount shows "/data/archive".
TEST(MountTable, MountsOfADirectoryOrBelowItAreFoundWhereverTheyAreMounted) {
  // /data is 8:2 from its root; /srv/arch shows /archive of it, /mnt/sub
  // /archive/sub, /mnt/other /other, /mnt/near /archived; /home is 8:3.
  const std::string table =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 8:2 / /data rw - ext4 /dev/sda2 rw\n"
      "24 22 8:2 /archive /srv/arch rw - ext4 /dev/sda2 rw\n"
      "25 22 8:2 /archive/sub\\040dir /mnt/sub rw - ext4 /dev/sda2 rw\n"
      "26 22 8:2 /other /mnt/other rw - ext4 /dev/sda2 rw\n"
      "27 22 8:2 /archived /mnt/near rw - ext4 /dev/sda2 rw\n"
      "28 22 8:3 /archive/sub /mnt/home rw - ext4 /dev/sda3 rw";
  const struct {
    const char* dir;
    const char* device;
    std::vector<std::string> points;
  } cases[] = {
      {"/data/archive", "8:2", {"/srv/arch", "/mnt/sub"}},
      // The same directory by the name of its bind mount.
      {"/srv/arch", "8:2", {"/srv/arch", "/mnt/sub"}},
      {"/srv/arch/sub dir", "8:2", {"/mnt/sub"}},
      {"/data", "8:2", {"/data", "/srv/arch", "/mnt/sub", "/mnt/other", "/mnt/near"}},
      {"/data/archive/else", "8:2", {}},
      // Another file system's directory of the same name is not this one.
      {"/data/archive", "8:3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " on " + c.device);
    EXPECT_EQ(MountPointsWithin(MountedRootsIn(table), c.device, c.dir), c.points);
  }
}

}  // namespace
