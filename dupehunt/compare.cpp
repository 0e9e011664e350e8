// Byte-by-byte comparison of two files of a known size.
#include "dupehunt/compare.h"

#include <cstdlib>
#include <cstring>

#include "library/common.h"
#include "platform/platform.h"

namespace {

// Says which file failed (0: a, 1: b) and how.
CompareResult Fail(ReadResult result, int which, CompareFailure* failed) {
  // Fills *failed before reporting kFailed, so the caller may read which and result only on that
  // outcome; failed must point to a CompareFailure.
  failed->which = which;
  failed->result = result;
  return CompareResult::kFailed;
}

}  // namespace

OwnedCompareBuffers::~OwnedCompareBuffers() {
  // std::free on a null pointer does nothing, so buffers that Allocate never obtained leave
  // nothing to free here.
  std::free(Buffers.a);
  std::free(Buffers.b);
}

Status OwnedCompareBuffers::Allocate() {
  constexpr int kBlocks = 2;
  // AllocBlocks answers how many blocks it obtained; anything short of both is reported as
  // kNoMemory.
  if (AllocBlocks(kBlocks, reinterpret_cast<void**>(&Buffers.a), kCompareBufferSize,
                  reinterpret_cast<void**>(&Buffers.b), kCompareBufferSize) != kBlocks)
    return Status::Error(StatusKind::kNoMemory);
  return Status::Ok();
}

CompareResult CompareRecordedFiles(Platform& platform, const RecordedFile& a, const RecordedFile& b,
                                   const CompareBuffers& buffers, RunProgress* progress,
                                   CompareFailure* failed) {
  CheckedFile fileA(platform);
  CheckedFile fileB(platform);
  ReadResult result = fileA.Open(a);
  if (result != ReadResult::kOk) return Fail(result, 0, failed);
  if ((result = fileB.Open(b)) != ReadResult::kOk) return Fail(result, 1, failed);

  // The loop is driven by a.size alone, b being of the same size; a size of zero goes straight to
  // the rechecks.
  uint64_t rest = a.size;
  size_t limit = kFirstChunk;
  while (rest != 0) {
    if (!progress->PollKey()) return CompareResult::kAborted;
    progress->BeginChunk();

    // The first chunk is at most kFirstChunk bytes, so files that differ early are told apart
    // after a small read; later chunks fill the whole buffer. For a 5000-byte file: 1024 bytes,
    // then 3976.
    size_t length = rest < limit ? static_cast<size_t>(rest) : limit;
    limit = kCompareBufferSize;
    if ((result = fileA.Read(buffers.a, length)) != ReadResult::kOk) {
      return Fail(result, 0, failed);
    }
    if ((result = fileB.Read(buffers.b, length)) != ReadResult::kOk) {
      return Fail(result, 1, failed);
    }
    if (memcmp(buffers.a, buffers.b, length) != 0) return CompareResult::kDifferent;
    rest -= length;
  }
  // Rechecking after the last chunk also catches a file that changed during the comparison, not
  // only before it.
  if ((result = fileA.Recheck()) != ReadResult::kOk) return Fail(result, 0, failed);
  if ((result = fileB.Recheck()) != ReadResult::kOk) return Fail(result, 1, failed);
  return CompareResult::kSame;
}
