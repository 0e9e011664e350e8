#include "dupehunt/outputs/text_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/test_support.h"

namespace {

// The log's file is the text log's: it goes with the text log, whole, and
// the stream is free for the next run's.
TEST(TextLog, ClosesItsFileWhenItGoes) {
  TempDir dir;
  const std::string path = dir / "log.txt";
  const std::unique_ptr<Platform> platform = NewSystemPlatform();
  {
    TextLog log;
    ASSERT_TRUE(log.Attach(*platform, path.c_str()).ok());
    EXPECT_EQ(std::string(log.FileName()), path);
    DupLog.ShowAndLog("", "first run\n");
  }
  TextLog next;
  EXPECT_EQ(next.FileName(), nullptr);
  ASSERT_TRUE(next.Attach(*platform, path.c_str()).ok());
  // A second file while one is attached is the program's fault.
  TextLog other;
  EXPECT_TRUE(other.Attach(*platform, (dir / "other.txt").c_str()).Is(StatusKind::kExists));
  DupLog.ShowAndLog("", "second run\n");
  EXPECT_TRUE(next.Close().ok());
  EXPECT_TRUE(next.Close().ok());
  EXPECT_EQ(ReadFile(path), Crlf("first run\nsecond run\n"));
}

}  // namespace
