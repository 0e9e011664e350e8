// XXH3 built for AVX2 (content_hash_avx2.cpp), on x86 processors with GCC
// or Clang; the caller checks that the processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DUPEHUNT_HASH_AVX2 1
uint64_t ContentHashAvx2(const void* bytes, size_t length);
#else
#define DUPEHUNT_HASH_AVX2 0
#endif
