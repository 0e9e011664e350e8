// Reading a delete list: its open and its byte stream.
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
// Delete-list reading.

TEST(PlatformList, GivesRawBytesThenEnd) {
  TempDir dir;
  // The explicit length of 10 keeps the NUL; without it the string would end after "b". The list
  // must deliver CR, LF, NUL and high bytes unchanged.
  std::string bytes = std::string(
      "a\r\nb\0c\x1a"
      "d\xff\r",
      10);
  // Long enough to need more than one buffer fill.
  std::string big;
  // Each step of i % 251 gives the next byte from 0 through 250, so a byte lost or repeated at a
  // buffer's edge shows in the comparison.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i % 251);
  // For the empty file, the first read already gives -1.
  const std::string contents[] = {"", bytes, big};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    WriteFile(dir / "list", content);
    FileHandle list = Opened(ThePlatform().OpenList((dir / "list").c_str()));
    ASSERT_TRUE(list.IsOpen());
    std::string read;
    int c;
    while ((c = ThePlatform().ListGetByte(list)) != -1) {
      // Any other negative value, such as a failure, stops the test here instead of ending the
      // loop.
      ASSERT_GE(c, 0);
      ASSERT_LE(c, 255);
      read += static_cast<char>(c);
    }
    // After the end, later reads keep giving -1.
    EXPECT_EQ(-1, ThePlatform().ListGetByte(list));
    (void)list.Close();
    EXPECT_TRUE(read == content);
  }
}

TEST(PlatformList, TellsAFailedReadFromTheEnd) {
  TempDir dir;
  WriteFile(dir / "list", "a");
  FileHandle list = Opened(ThePlatform().OpenList((dir / "list").c_str()));
  ASSERT_TRUE(list.IsOpen());
  EXPECT_EQ('a', ThePlatform().ListGetByte(list));
  EXPECT_EQ(kListEnd, ThePlatform().ListGetByte(list));
  // ListFailure gives error 0 after a clean end, which tells the end apart from a failed read.
  EXPECT_EQ(0, ThePlatform().ListFailure(list).systemError());
  (void)list.Close();

  // Reading a process's memory from offset 0 fails: nothing is mapped there.
  FileHandle failing = Opened(ThePlatform().OpenList("/proc/self/mem"));
  // Some systems refuse to open this file, and the test is then skipped.
  if (!failing) GTEST_SKIP() << "/proc/self/mem cannot be opened here";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(kListFailed, ThePlatform().ListGetByte(failing)) << "for good";
  EXPECT_EQ(EIO, ThePlatform().ListFailure(failing).systemError());
  (void)failing.Close();
}

TEST(PlatformList, OpenFailsOnDirectoryAndMissingFile) {
  TempDir dir;
  // A directory is refused as a list, just as a missing file is, and a refused open gives number
  // -1.
  EXPECT_EQ(-1, Number(ThePlatform().OpenList(dir.path().c_str())));
  EXPECT_EQ(-1, Number(ThePlatform().OpenList((dir / "missing").c_str())));
  // Reading through a list handle that is not open gives -1.
  EXPECT_EQ(-1, ThePlatform().ListGetByte(NoList()));
}

}  // namespace
