// Text shown to the user.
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
// Text shown to the user.

TEST(PlatformText, ShowableTextEscapesWhatATerminalWouldTakeAsACommand) {
  // One input with the exact bytes ShowableText must return for it.
  struct Case {
    // The label SCOPED_TRACE attaches to a failure, so the failing case can be named.
    const char* what;
    std::string text;
    std::string shown;
  };
  // A worked case: in "\xE2\x9B" "x", E2 needs two continuation bytes but 'x' is none, so no
  // sequence forms. E2 is above 0x9F and is kept, 9B alone is a raw C1 byte and becomes \x9B.
  // Backslashes are doubled only when some escape occurs, so "a\\nb" comes back unchanged.
  const Case cases[] = {
      {"plain", "photos/a.jpg", "photos/a.jpg"},
      {"a backslash alone is kept", "a\\nb", "a\\nb"},
      {"UTF-8 and other high bytes are kept",
       "\xC3\xA9\xC2\xA0\xE2\x9B\x84\xF0\x9F\x98\x80\xA0\xFF",
       "\xC3\xA9\xC2\xA0\xE2\x9B\x84\xF0\x9F\x98\x80\xA0\xFF"},
      {"control bytes", "a\tb\n\x1b[2J\x7f", "a\\tb\\n\\x1B[2J\\x7F"},
      {"a raw C1 byte",
       "x\x9b"
       "2J\x80\x9f",
       "x\\x9B2J\\x80\\x9F"},
      {"C1 in UTF-8",
       "x\xC2\x9B"
       "2J\xC2\x80",
       "x\\xC2\\x9B2J\\xC2\\x80"},
      {"a C1 byte after a cut sequence",
       "\xE2\x9B"
       "x",
       "\xE2\\x9Bx"},
      {"a C1 byte of an overlong form", "\xC0\x9B", "\xC0\\x9B"},
      {"a surrogate is no sequence", "\xED\xA0\x80", "\xED\xA0\\x80"},
      {"a backslash is doubled where escapes are shown", "C:\\a\\n\xC2\x85",
       "C:\\\\a\\\\n\\xC2\\x85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ShowableText reads up to the first NUL, so no case holds an embedded NUL.
    EXPECT_EQ(ShowableText(c.text.c_str()), c.shown);
  }
}

}  // namespace
