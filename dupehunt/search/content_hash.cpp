// The hash of contents: on AVX2 where the processor has it (twice the speed
// of the SSE2 that every x86-64 processor has on inputs over 240 bytes), else
// the portable build of the header.
#include "dupehunt/search/content_hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "dupehunt/search/content_hash_avx2.h"

namespace {

using HashFunction = uint64_t (*)(const void*, size_t);

uint64_t PortableHash(const void* bytes, size_t length) { return XXH3_64bits(bytes, length); }

HashFunction Chosen() {
#if DUPEHUNT_HASH_AVX2
  __builtin_cpu_init();  // may run before the library's own constructor
  if (__builtin_cpu_supports("avx2")) return ContentHashAvx2;
#endif
  return PortableHash;
}

// Chosen once, before main: the processor does not change during a run.
const HashFunction kHash = Chosen();

}  // namespace

uint64_t ContentHash(const void* bytes, size_t length) { return kHash(bytes, length); }
