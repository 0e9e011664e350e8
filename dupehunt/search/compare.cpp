// Byte-by-byte comparison of two files of a known size.
#include "dupehunt/search/compare.h"

#include <cstdlib>
#include <cstring>

#include "library/common.h"
#include "platform/platform.h"

// Frees both buffers; copying is deleted, so each pointer has a single owner.
OwnedCompareBuffers::~OwnedCompareBuffers() {
  std::free(Buffers.a);
  std::free(Buffers.b);
}

Status OwnedCompareBuffers::Allocate() {
  return AllocBlocks(2, reinterpret_cast<void**>(&Buffers.a), kCompareBufferSize,
                     reinterpret_cast<void**>(&Buffers.b), kCompareBufferSize);
}

Status FileFailure(const Status& read, const RecordedFile& file) {
  return Status::Error(read.kind(), file.path);
}

Result<bool> CompareRecordedFiles(Platform& platform, const RecordedFile& a, const RecordedFile& b,
                                  const CompareBuffers& buffers, RunProgress* progress) {
  CheckedFile fileA(platform);
  CheckedFile fileB(platform);
  Status read = fileA.Open(a);
  if (!read.ok()) return FileFailure(read, a);
  if (!(read = fileB.Open(b)).ok()) return FileFailure(read, b);

  uint64_t rest = a.size;
  // The first chunk is at most kFirstChunk bytes, so a difference near the start costs only a
  // small read; every later chunk fills a whole buffer. For 1025 bytes: 1024, then 1.
  size_t limit = kFirstChunk;
  while (rest != 0) {
    // Polled before every chunk, so ESC stops a long comparison between reads.
    if (!progress->PollKey()) return Status::Error(StatusKind::kAborted);
    progress->BeginChunk();

    size_t length = rest < limit ? static_cast<size_t>(rest) : limit;
    limit = kCompareBufferSize;
    if (!(read = fileA.Read(buffers.a, length)).ok()) return FileFailure(read, a);
    if (!(read = fileB.Read(buffers.b, length)).ok()) return FileFailure(read, b);
    // The first differing chunk ends the comparison; the bytes after it are never read.
    if (memcmp(buffers.a, buffers.b, length) != 0) return false;
    rest -= length;
  }
  // Rechecked after the last chunk, so a file changed during the reads fails instead of being
  // reported identical.
  if (!(read = fileA.Recheck()).ok()) return FileFailure(read, a);
  if (!(read = fileB.Recheck()).ok()) return FileFailure(read, b);
  return true;
}
