// The hash of contents gives XXH3's value on every processor, whichever
// build of it the processor runs: fingerprints made by different paths of
// the search (read ahead, read at sorting, kept bytes) are compared.
#include "dupehunt/search/content_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

TEST(ContentHash, IsXxh3OfEveryLengthAndAlignment) {
  // The published value for no bytes (seed 0).
  EXPECT_EQ(ContentHash("", 0), UINT64_C(0x2D06800538D394C2));
  std::vector<unsigned char> bytes((size_t{1} << 20) + 64);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  // Each of XXH3's ways with a length: up to 16, 128 and 240 bytes, then
  // stripes of 64 bytes in blocks of 1,024, with a partial stripe and block.
  for (size_t length :
       {size_t{1}, size_t{3}, size_t{4}, size_t{8}, size_t{9}, size_t{16}, size_t{17}, size_t{128},
        size_t{129}, size_t{240}, size_t{241}, size_t{1000}, size_t{1024}, size_t{4096},
        size_t{8192}, size_t{65543}, size_t{1} << 20}) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{7}, size_t{32}}) {
      SCOPED_TRACE(std::to_string(length) + " bytes at " + std::to_string(at));
      EXPECT_EQ(ContentHash(bytes.data() + at, length), XXH3_64bits(bytes.data() + at, length));
    }
  }
}

}  // namespace
