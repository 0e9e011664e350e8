// Byte-by-byte comparison of two files of a known size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dupehunt/file_reader.h"

constexpr size_t CompareBufferSize = 14360576;
constexpr size_t FirstChunk = 1024;

extern unsigned char* CompareBufferA;
extern unsigned char* CompareBufferB;
// Chunks begun in the whole run; the spinner turns on every 16th, from the first.
extern uint32_t ChunkTick;

enum class CompareResult {
  kSame,
  kDifferent,
  kFailed,   // a file could not be opened or read, or changed since the scan
  kAborted,  // ESC was pressed (UserAbort is set)
};

// Compares two recorded files of a.size bytes each (b.size is the same),
// both checked against their records when opened and after the last chunk.
// On kFailed the warning for the file that failed has been shown and
// *failed is 0 for a, 1 for b. The keyboard is polled before every chunk.
CompareResult CompareRecordedFiles(const RecordedFile& a, const RecordedFile& b, int* failed);

// Compares the first size bytes of both files: 0 when equal (also when ESC
// aborted the comparison, with UserAbort set), 1 when they differ, -1 when a
// file could not be opened or read, or no longer has size bytes (a warning
// naming it has been shown).
int CompareFiles(const char* pathA, const char* pathB, uint64_t size);
