// The fault layer built in the test's own process: its plan read without
// the environment, and its faults seen by the caller of the platform.
#include "platform/fault_platform.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/test_support.h"

namespace {

TEST(FaultPlatform, WriteFaultIsSeenByTheCaller) {
  struct Case {
    const char* plan;
    int writes;        // of "abcdef" each
    int firstFailure;  // the write that fails first (1 up), 0: none
    const char* left;  // what the file holds afterwards
  };
  // Each case traces one plan; with short, the first write hit writes half of its 6 bytes, so the
  // file keeps "abc", and with after=1 the first write passes and the second is hit, so the file
  // keeps "abcdef".
  const Case cases[] = {
      {"write:match=out.txt", 1, 1, ""},
      {"write:match=out.txt:short", 1, 1, "abc"},
      {"write:match=out.txt:after=1", 2, 2, "abcdef"},
      {"write:match=other.txt", 2, 0, "abcdefabcdef"},
      {"write:match=out.txt:times=1;read", 2, 1, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    TempDir dir;
    const std::string path = dir / "out.txt";
    Result<std::unique_ptr<Platform>> made = MakeFaultyPlatform(NewSystemPlatform(), c.plan);
    ASSERT_TRUE(made.ok()) << made.status().message();
    Platform& faulty = **made;
    Result<FileHandle> opened = faulty.OpenAppendText(path.c_str());
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    int firstFailure = 0;
    for (int i = 1; i <= c.writes; ++i) {
      const Status written = faulty.Write(*opened, "abcdef", 6);
      if (!written.ok() && firstFailure == 0) {
        firstFailure = i;
        // A hit write reports ENOSPC, as a full disk would, whether it fails outright or after
        // writing half.
        EXPECT_EQ(ENOSPC, written.systemError());
      }
    }
    // No plan has a close rule, so the close always reaches the system.
    EXPECT_TRUE(opened->Close().ok());
    EXPECT_EQ(c.firstFailure, firstFailure);
    // ReadFile reads the real file, so this sees the bytes that the hit writes left behind.
    EXPECT_EQ(c.left, ReadFile(path));
  }
}

TEST(FaultPlatform, PlanThatCannotBeReadIsRefused) {
  // The plans name an unknown operation or option, give a number that is not digits or is empty,
  // or have one bad rule after a good one; every one is refused whole.
  const char* const bad[] = {"wrote",      "write:after=two",    "write:after=",
                             "write:shrt", "read;close:times=x", "read:match=a:b=c"};
  for (const char* plan : bad) {
    SCOPED_TRACE(plan);
    Result<std::unique_ptr<Platform>> made = MakeFaultyPlatform(NewSystemPlatform(), plan);
    EXPECT_FALSE(made.ok());
    EXPECT_NE(std::string::npos, made.status().message().find("fault rule"));
  }
  // An empty plan, or one with only a separator, holds no rules and is accepted.
  for (const char* plan : {"", ";", "read:match=a:times=2;write:short"}) {
    SCOPED_TRACE(plan);
    EXPECT_TRUE(MakeFaultyPlatform(NewSystemPlatform(), plan).ok());
  }
}

}  // namespace
