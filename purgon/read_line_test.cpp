/*
 * Table-driven tests of TextReader, ListBytes and ReadLine, all fed by MemoryBytes, a byte source
 * in memory that can be made to fail at a chosen offset. Each case gives raw input, an optional
 * failing offset and what should come out: the text-mode bytes, the status and held bytes, or the
 * text, faults and result of each ReadLine call in turn. Every case builds a fresh MemoryBytes and
 * reader, so no state carries from one case to the next.
 */
#include "purgon/read_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/text.h"

namespace {

// As a failAt, npos never equals a read offset, so no read fails.
constexpr size_t kNever = std::string::npos;

// Raw bytes from memory, as a list file would give them; the read at offset
// failAt fails, as on a failing disk.
struct MemoryBytes {
  std::string bytes;
  size_t failAt = kNever;
  size_t next = 0;
};

int MemoryByte(void* context) {
  auto* memory = static_cast<MemoryBytes*>(context);
  // Failure is checked before the end, so a failAt equal to the input's size fails the read that
  // would have found the end, as in the case {"ab", 2, "ab", true}.
  if (memory->next == memory->failAt) return kListFailed;
  if (memory->next >= memory->bytes.size()) return kListEnd;
  // Without the cast a high byte such as 0xff would come out negative and be taken for an end or a
  // failure.
  return static_cast<unsigned char>(memory->bytes[memory->next++]);
}

// Builds a string holding NULs; the plain C-string constructor would stop at the first one.
std::string Bytes(const char* text, size_t size) { return std::string(text, size); }

TEST(TextReaderTest, DeliversListBytesInTextMode) {
  struct Case {
    std::string raw;
    std::string delivered;
  };
  // For "a\r\r\n" the first CR looks ahead, finds a CR and keeps it as Ahead; that CR then looks
  // ahead, finds LF and goes out as one LF, giving "a\r\n".
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\nb", "a\nb"},
      {"a\rb\r", "a\rb\r"},  // a lone CR is kept
      {"a\r\r\n", "a\r\n"},  // only the CR right before LF goes
      {"\r\n\r\r\n\n", "\n\r\n\n"},
      {std::string("a\032b\nc"), "a"},  // Ctrl-Z ends the input
      {std::string("\r\032\n"), "\r"},
      {std::string("\032"), ""},
      {Bytes("a\0b\xa0\xff\x1b", 6), Bytes("a\0b\xa0\xff\x1b", 6)},  // everything else unchanged
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    MemoryBytes memory{c.raw};
    TextReader reader(MemoryByte, &memory);
    std::string delivered;
    int ch;
    while ((ch = reader.GetChar()) != -1) delivered += static_cast<char>(ch);
    EXPECT_EQ(delivered, c.delivered);
    // The reader's Ended flag must hold, so a further call still returns -1.
    EXPECT_EQ(reader.GetChar(), -1) << "the end is for good";
  }
}

TEST(TextReaderTest, NothingAfterCtrlZIsDeliveredEvenOnLaterCalls) {
  MemoryBytes memory{std::string("a\032\032b")};
  TextReader reader(MemoryByte, &memory);
  EXPECT_EQ(reader.GetChar(), 'a');
  // The second Ctrl-Z and the 'b' are never read from the source.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reader.GetChar(), -1);
}

TEST(TextReaderTest, AFailedReadEndsTheInputAndIsToldApartFromTheEnd) {
  struct Case {
    std::string raw;
    size_t failAt;
    std::string delivered;
    bool failed;
  };
  // In "a\r\nb" failing at 2, the CR at offset 1 looks ahead and the read at offset 2 fails; the
  // CR is still delivered and the failure, kept as Ahead, ends the input on the next call. In
  // "a\032b" the Ctrl-Z ends the input before offset 2 is read, so nothing fails.
  const Case cases[] = {
      {"ab", 1, "a", true},
      {"ab", 2, "ab", true},  // no end: the read that would find it fails
      {"ab", kNever, "ab", false},
      {"a\r\nb", 2, "a\r", true},              // the CR goes out: what follows is unknown
      {std::string("a\032b"), 2, "a", false},  // nothing is read past a Ctrl-Z
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw) + " failing at " + std::to_string(c.failAt));
    MemoryBytes memory{c.raw, c.failAt};
    TextReader reader(MemoryByte, &memory);
    std::string delivered;
    int ch;
    while ((ch = reader.GetChar()) != -1) delivered += static_cast<char>(ch);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(reader.Failed(), c.failed);
    EXPECT_EQ(reader.GetChar(), -1);
    EXPECT_EQ(reader.Failed(), c.failed);
  }
}

TEST(ListBytesTest, HoldsTheWholeListOrNothing) {
  struct Case {
    const char* what;
    std::string raw;
    size_t failAt;
    size_t limit;
    StatusKind result;
    std::string held;
    size_t bytesRead;  // how far the source was read
  };
  // 200000 bytes pass the first room of 65536, so the buffer grows to 131072 and then, since
  // 262144 would pass the limit, to exactly 200000.
  const std::string big(200000, 'n');
  // In the past-the-limit cases the fifth byte is taken from the source before the full check, so
  // 5 bytes are read; a Ctrl-Z there hits the full check first and gives kFull, not Ok.
  const Case cases[] = {
      {"an empty list", "", kNever, 10, StatusKind::kOk, "", 0},
      {"a list", "a\r\nb", kNever, 10, StatusKind::kOk, "a\r\nb", 4},
      {"more than the first room", big, kNever, big.size(), StatusKind::kOk, big, big.size()},
      {"read up to its Ctrl-Z only", std::string("a\n\032b\n"), 3, 10, StatusKind::kOk,
       std::string("a\n\032"), 3},
      {"a failed read", "a\nb\n", 3, 10, StatusKind::kFailed, "", 3},
      {"a failed first read", "a\n", 0, 10, StatusKind::kFailed, "", 0},
      {"a failed read where the end would be", "a\n", 2, 10, StatusKind::kFailed, "", 2},
      {"exactly the limit", "abcd", kNever, 4, StatusKind::kOk, "abcd", 4},
      {"past the limit", "abcde", kNever, 4, StatusKind::kFull, "", 5},
      {"past the limit with a Ctrl-Z", std::string("abcd\032"), kNever, 4, StatusKind::kFull, "",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBytes memory{c.raw, c.failAt};
    ListBytes bytes;
    EXPECT_EQ(bytes.Read(MemoryByte, &memory, c.limit).kind(), c.result);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), c.held);
    EXPECT_EQ(memory.next, c.bytesRead);
  }
}

TEST(ListSpaceTest, OnlyTheSixAsciiWhiteSpaceBytes) {
  std::string spaces;
  for (int c = 0; c < 256; ++c) {
    if (IsListSpace(c)) spaces += static_cast<char>(c);
  }
  // Collected in ascending order: bytes 9 to 13, then 32.
  EXPECT_EQ(spaces, "\t\n\v\f\r ");
}

// One call of ReadLine: the buffer as a string, the faults and the result.
struct Line {
  std::string text;
  unsigned faults;
  int result;
};

TEST(ReadLineTest, CutsTrimsAndFlagsLines) {
  // The buffer below is kLongestPath bytes and ReadLine keeps one for the terminating NUL.
  const size_t full = kLongestPath - 1;  // the longest line that fits
  const std::string fits(full, 'a');
  const std::string blanks(full, ' ');
  // Where a name may hold Ctrl-Z, a line it cuts short is flagged and kept
  // as read; elsewhere it is an ordinary last line.
  const unsigned cut = kNamesMayHoldCtrlZ ? unsigned{kLineCutByEndOfText} : 0u;
  struct Case {
    const char* what;
    std::string input;
    std::vector<Line> calls;  // every call up to the one that returns 0
    size_t failAt = kNever;   // where a read of the input fails
  };
  // In "a read fails mid-name", "a\n" fills offsets 0 and 1 and "report.txt" offsets 2 to 11, so
  // the read at 12 fails and the buffer holds "report.txt", flagged and untrimmed.
  const unsigned failed = kLineCutByReadError;
  const Case cases[] = {
      {"empty list", "", {{"", 0, 0}}},
      {"LF ends", "a\nb\n", {{"a", 0, 1}, {"b", 0, 1}, {"", 0, 0}}},
      {"CR LF ends", "a\r\nb\r\n", {{"a", 0, 1}, {"b", 0, 1}, {"", 0, 0}}},
      {"no final line end", "a\nb", {{"a", 0, 1}, {"b", 0, 0}}},
      {"lone CR inside", "a\rb\n", {{"a\rb", 0, 1}, {"", 0, 0}}},
      {"lone CRs are no line end", "a\rb\rc\r", {{"a\rb\rc", 0, 0}}},
      {"CR at end trimmed", "a\r\r\nb\r", {{"a", 0, 1}, {"b", 0, 0}}},
      {"trailing white space trimmed", "a b \t\v\f \r\n", {{"a b", 0, 1}, {"", 0, 0}}},
      {"leading white space kept", " \ta\n", {{" \ta", 0, 1}, {"", 0, 0}}},
      {"white space only", " \t\v\f\r\n\n", {{"", 0, 1}, {"", 0, 1}, {"", 0, 0}}},
      {"Ctrl-Z mid-line", std::string("a\nb\032c\nd\n"), {{"a", 0, 1}, {"b", cut, 0}}},
      {"Ctrl-Z after a CR", std::string("a\r\032"), {{cut ? "a\r" : "a", cut, 0}}},
      {"Ctrl-Z after blanks", std::string("a\n \t\032"), {{"a", 0, 1}, {cut ? " \t" : "", cut, 0}}},
      {"Ctrl-Z at the start of a line", std::string("a\r\n\032b"), {{"a", 0, 1}, {"", 0, 0}}},
      {"Ctrl-Z first", std::string("\032a\n"), {{"", 0, 0}}},
      {"Ctrl-Z after a NUL", Bytes("a\0b\032", 4), {{"a", kLineHasNul | cut, 0}}},
      {"Ctrl-Z after a line too long", fits + "cd\032", {{fits, kLineTooLong | cut, 0}}},
      {"Ctrl-Z after white space past the buffer", fits + "  \032", {{fits, cut, 0}}},
      {"high bytes at the end kept", "a\xa0\nb\xff", {{"a\xa0", 0, 1}, {"b\xff", 0, 0}}},
      {"longest line that fits", fits + "\nb", {{fits, 0, 1}, {"b", 0, 0}}},
      {"one byte too long", fits + "c\nb\n", {{fits, kLineTooLong, 1}, {"b", 0, 1}, {"", 0, 0}}},
      {"far too long, read to its end",
       std::string(3 * kLongestPath + 7, 'x') + "\nb",
       {{std::string(full, 'x'), kLineTooLong, 1}, {"b", 0, 0}}},
      {"too long at the end of the list", fits + "cd", {{fits, kLineTooLong, 0}}},
      {"too long is reported untrimmed", blanks + "x\n", {{blanks, kLineTooLong, 1}, {"", 0, 0}}},
      {"trailing white space past the buffer is no part of the name",
       fits + std::string(kLongestPath, ' ') + "\t\r\n",
       {{fits, 0, 1}, {"", 0, 0}}},
      {"long white space only line names nothing",
       std::string(2 * kLongestPath, ' ') + "\n",
       {{"", 0, 1}, {"", 0, 0}}},
      {"NUL inside", Bytes("ab\0c \n", 6), {{"ab", kLineHasNul, 1}, {"", 0, 0}}},
      {"NUL at the start", Bytes("\0ab\n", 4), {{"", kLineHasNul, 1}, {"", 0, 0}}},
      {"white space before a NUL kept", Bytes("ab \0\n", 5), {{"ab ", kLineHasNul, 1}, {"", 0, 0}}},
      {"NUL past the buffer", fits + Bytes("\0\n", 2), {{fits, kLineTooLong, 1}, {"", 0, 0}}},
      {"a read fails mid-name",
       "a\nreport.txt.bak\n",
       {{"a", 0, 1}, {"report.txt", failed, 0}},
       12},
      {"a read fails at the start of a line", "a\nb\n", {{"a", 0, 1}, {"", failed, 0}}, 2},
      {"a read fails after blanks: kept untrimmed", "a \t\n", {{"a \t", failed, 0}}, 3},
      {"a read fails after a CR", "a\r\n", {{"a\r", failed, 0}}, 2},
      {"a read fails past the buffer", fits + "cd\n", {{fits, kLineTooLong | failed, 0}}, full + 2},
      {"a Ctrl-Z before the failure ends the list", std::string("a\032b"), {{"a", cut, 0}}, 2},
  };
  // One buffer serves every case; each call NUL-terminates it, so an earlier, longer line does not
  // show through.
  std::vector<char> buffer(kLongestPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBytes memory{c.input, c.failAt};
    TextReader reader(MemoryByte, &memory);
    for (size_t call = 0; call < c.calls.size(); ++call) {
      SCOPED_TRACE("call " + std::to_string(call + 1));
      // A value no fault mix gives, so a call that leaves *faults unwritten is caught, including
      // when 0 is expected.
      unsigned faults = 99;
      const int result = ReadLine(&reader, buffer.data(), buffer.size(), &faults);
      EXPECT_EQ(std::string(buffer.data()), c.calls[call].text);
      EXPECT_EQ(faults, c.calls[call].faults);
      // An assertion, as every later call would start at a wrong place in the stream; a wrong
      // result ends the whole test.
      ASSERT_EQ(result, c.calls[call].result);
    }
  }
}

}  // namespace
