// Byte-by-byte comparison of two files of a known size.
#include "dupehunt/search/compare.h"

#include <cstdlib>
#include <cstring>

#include "library/common.h"
#include "platform/platform.h"

OwnedCompareBuffers::~OwnedCompareBuffers() {
  std::free(Buffers.a);
  std::free(Buffers.b);
}

Status OwnedCompareBuffers::Allocate() {
  constexpr int kBlocks = 2;
  if (AllocBlocks(kBlocks, reinterpret_cast<void**>(&Buffers.a), kCompareBufferSize,
                  reinterpret_cast<void**>(&Buffers.b), kCompareBufferSize) != kBlocks)
    return Status::Error(StatusKind::kNoMemory);
  return Status::Ok();
}

Status FileFailure(ReadResult result, const RecordedFile& file) {
  switch (result) {
    case ReadResult::kCannotOpen:
      return Status::Error(StatusKind::kNotFound, file.path);
    case ReadResult::kChanged:
      return Status::Error(StatusKind::kChanged, file.path);
    default:
      return Status::Error(StatusKind::kFailed, file.path);
  }
}

ReadResult ReadFailureOf(const Status& failure) {
  switch (failure.kind()) {
    case StatusKind::kNotFound:
      return ReadResult::kCannotOpen;
    case StatusKind::kChanged:
      return ReadResult::kChanged;
    default:
      return ReadResult::kReadError;
  }
}

Result<bool> CompareRecordedFiles(Platform& platform, const RecordedFile& a, const RecordedFile& b,
                                  const CompareBuffers& buffers, RunProgress* progress) {
  CheckedFile fileA(platform);
  CheckedFile fileB(platform);
  ReadResult result = fileA.Open(a);
  if (result != ReadResult::kOk) return FileFailure(result, a);
  if ((result = fileB.Open(b)) != ReadResult::kOk) return FileFailure(result, b);

  uint64_t rest = a.size;
  size_t limit = kFirstChunk;
  while (rest != 0) {
    if (!progress->PollKey()) return Status::Error(StatusKind::kAborted);
    progress->BeginChunk();

    size_t length = rest < limit ? static_cast<size_t>(rest) : limit;
    limit = kCompareBufferSize;
    if ((result = fileA.Read(buffers.a, length)) != ReadResult::kOk) return FileFailure(result, a);
    if ((result = fileB.Read(buffers.b, length)) != ReadResult::kOk) return FileFailure(result, b);
    if (memcmp(buffers.a, buffers.b, length) != 0) return false;
    rest -= length;
  }
  if ((result = fileA.Recheck()) != ReadResult::kOk) return FileFailure(result, a);
  if ((result = fileB.Recheck()) != ReadResult::kOk) return FileFailure(result, b);
  return true;
}
