// XXH3 on AVX2. Only this file is built for AVX2, and nothing in it but the
// header's own functions, all of them internal (XXH_INLINE_ALL): no function
// another file could share is built for instructions an older processor lacks.
#include "dupehunt/search/content_hash_avx2.h"

#if DUPEHUNT_HASH_AVX2
// The headers with functions of their own come before the target: the
// intrinsics carry their own, and the C library's are built as usual.
#include <immintrin.h>

#include <cstdlib>
#include <cstring>
#pragma GCC target("avx2")
// The target does not define __AVX2__, by which the header chooses its code:
// it is named here (2 is XXH_AVX2).
#define XXH_INLINE_ALL
#define XXH_VECTOR 2
#include <xxhash.h>

uint64_t ContentHashAvx2(const void* bytes, size_t length) { return XXH3_64bits(bytes, length); }
#endif
