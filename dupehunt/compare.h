// Byte-by-byte comparison of two files of a known size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dupehunt/file_reader.h"
#include "dupehunt/progress.h"
#include "platform/status.h"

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

  // kNoMemory when memory is short.
  Status Allocate();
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

// Which file of a comparison failed, and how.
struct CompareFailure {
  int which = 0;  // 0 for a, 1 for b
  ReadResult result = ReadResult::kOk;
};

// Compares two recorded files of a.size bytes each (b.size is the same),
// both checked against their records when opened and after the last chunk.
// On kFailed *failed says which file failed and how; the caller warns
// (WarnUnreadable). The keyboard is polled and a chunk counted before every
// chunk.
CompareResult CompareRecordedFiles(Platform& platform, const RecordedFile& a, const RecordedFile& b,
                                   const CompareBuffers& buffers, RunProgress* progress,
                                   CompareFailure* failed);
