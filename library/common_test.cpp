/*
 * Tests AllocBlocks, GetFileDir and BytesForPeople from library/common.h. The AllocBlocks cases
 * check the all-or-none rule by placing an impossible size between two possible ones. The other
 * two use tables of inputs and expected text.
 */
#include "library/common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// Lets an impossible allocation fail with nullptr under AddressSanitizer and
// ThreadSanitizer too, as it does without them.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Half the address space, so malloc returns nullptr and AllocBlocks fails at that block.
const size_t kImpossible = SIZE_MAX / 2;

TEST(AllocBlocks, ObtainsEveryBlock) {
  void* a = nullptr;
  void* b = nullptr;
  EXPECT_TRUE(AllocBlocks(2, &a, size_t{16}, &b, size_t{32}).ok());
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  free(a);
  free(b);
}

TEST(AllocBlocks, ReleasesEarlierBlocksLeavingNoPointerAndLaterDestinationsAlone) {
  void* first = nullptr;
  // Non-null sentinels: second proves the failed destination is set to nullptr; untouched proves
  // that later destinations are never written.
  void* second = reinterpret_cast<void*>(0x1);
  void* untouched = reinterpret_cast<void*>(0x2);
  const Status made =
      AllocBlocks(3, &first, size_t{64}, &second, kImpossible, &untouched, size_t{8});
  EXPECT_TRUE(made.Is(StatusKind::kNoMemory));
  // An owner that frees its destinations later frees nothing twice.
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x2));
}

// With count 0, AllocRest returns true before reading any variadic argument.
TEST(AllocBlocks, CountZeroObtainsNothing) { EXPECT_TRUE(AllocBlocks(0).ok()); }

TEST(GetFileDir, KeepsTheTextBeforeTheLastSeparator) {
  const struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/usr/local/bin/dupehunt", "/usr/local/bin"},
      {"/dupehunt", ""},
      {"dupehunt", ""},
      {"tools/dupehunt", "tools"},
      {"a\\b/c", "a\\b"},
      {"", ""},
  };
  // The "a\\b/c" case expects only the slash to cut, so the backslash stays as text.
  for (const auto& c : cases) {
    char dest[64];
    EXPECT_EQ(GetFileDir(c.path, dest), dest);
    EXPECT_STREQ(dest, c.dir) << c.path;
  }
}

}  // namespace

// Trace for 1048525: that is 1023.9502 KiB, and 10239.502 + 0.5 reaches 10240, so it divides
// again, giving 1.0 MiB. 1048524 stays at 1023.9 KiB. UINT64_MAX stops at EiB, the last unit.
TEST(BytesForPeople, GivesTheBytesAndBinaryUnitsBesideThem) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1024 bytes (1.0 KiB)"},
      {1536, "1536 bytes (1.5 KiB)"},
      {5500000, "5500000 bytes (5.2 MiB)"},
      {5509120, "5509120 bytes (5.3 MiB)"},
      {1048524, "1048524 bytes (1023.9 KiB)"},
      {1048525, "1048525 bytes (1.0 MiB)"},  // 1023.95 KiB rounds up to the next unit
      {1073741824, "1073741824 bytes (1.0 GiB)"},
      {308544091, "308544091 bytes (294.3 MiB)"},
      {UINT64_MAX, "18446744073709551615 bytes (16.0 EiB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesForPeople(c.bytes), c.text) << c.bytes;
}
