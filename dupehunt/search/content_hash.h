// The hash that separates contents (it never joins two files): 64-bit XXH3,
// run on the widest vector instructions the processor has that give the same
// value everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

// The XXH3 64-bit hash of length bytes.
uint64_t ContentHash(const void* bytes, size_t length);
