// Byte-by-byte comparison of two files of a known size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dupehunt/run/progress.h"
#include "dupehunt/search/file_reader.h"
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

// Compares two recorded files of a.size bytes each (b.size is the same),
// both checked against their records when opened and after the last chunk.
// Returns whether they are identical; or kAborted when ESC was pressed (the
// progress is aborted); or the failure of one file (FileFailure), whose
// message is that file's path: the caller warns (WarnUnreadable with its
// kind). The keyboard is polled and a chunk counted before every
// chunk.
Result<bool> CompareRecordedFiles(Platform& platform, const RecordedFile& a, const RecordedFile& b,
                                  const CompareBuffers& buffers, RunProgress* progress);

// The failure read (a CheckedFile's, not ok) of file, as the comparison
// returns it: its kind, and the file's path as its message.
Status FileFailure(const Status& read, const RecordedFile& file);
