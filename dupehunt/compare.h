// Byte-by-byte comparison of two files of a known size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dupehunt/file_reader.h"
#include "dupehunt/progress.h"

constexpr size_t kCompareBufferSize = 14360576;
constexpr size_t kFirstChunk = 1024;

// The two buffers of a comparison, kCompareBufferSize bytes each; not owned.
struct CompareBuffers {
  unsigned char* a = nullptr;
  unsigned char* b = nullptr;
};

// The comparison buffers of a run: both obtained or none, freed with it.
class OwnedCompareBuffers {
 public:
  OwnedCompareBuffers() = default;
  ~OwnedCompareBuffers();
  OwnedCompareBuffers(const OwnedCompareBuffers&) = delete;
  OwnedCompareBuffers& operator=(const OwnedCompareBuffers&) = delete;

  // false when memory is short.
  bool Allocate();
  const CompareBuffers& Get() const { return Buffers; }

 private:
  CompareBuffers Buffers;
};

enum class CompareResult {
  kSame,
  kDifferent,
  kFailed,   // a file could not be opened or read, or changed since the scan
  kAborted,  // ESC was pressed (progress is aborted)
};

// Compares two recorded files of a.size bytes each (b.size is the same),
// both checked against their records when opened and after the last chunk.
// On kFailed the warning for the file that failed has been shown and
// *failed is 0 for a, 1 for b. The keyboard is polled and a chunk counted
// before every chunk.
CompareResult CompareRecordedFiles(Platform& platform, const RecordedFile& a, const RecordedFile& b,
                                   const CompareBuffers& buffers, RunProgress* progress,
                                   int* failed);

// The entry point by paths, for tests: the buffers a run would own, and the
// mirrors ChunkTick and UserAbort (progress.h), which it goes on from and
// sets as it returns.
extern unsigned char* CompareBufferA;
extern unsigned char* CompareBufferB;
// Compares the first size bytes of both files: 0 when equal (also when ESC
// aborted the comparison, with UserAbort set), 1 when they differ, -1 when a
// file could not be opened or read, or no longer has size bytes (a warning
// naming it has been shown).
int CompareFiles(Platform& platform, const char* pathA, const char* pathB, uint64_t size);
