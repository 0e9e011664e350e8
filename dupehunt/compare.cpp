// Byte-by-byte comparison of two files of a known size.
#include "dupehunt/compare.h"

#include <cstring>

#include "dupehunt/file_table.h"
#include "library/output.h"
#include "platform/platform.h"

unsigned char* CompareBufferA = nullptr;
unsigned char* CompareBufferB = nullptr;
uint32_t ChunkTick = 0;

namespace {

// Shows the warning for the file that failed (0: a, 1: b) and says which.
CompareResult Fail(ReadResult result, const RecordedFile& file, int which, int* failed) {
  WarnUnreadable(result, file.path);
  *failed = which;
  return CompareResult::kFailed;
}

}  // namespace

CompareResult CompareRecordedFiles(const RecordedFile& a, const RecordedFile& b, int* failed) {
  CheckedFile fileA;
  CheckedFile fileB;
  ReadResult result = fileA.Open(a);
  if (result != ReadResult::kOk) return Fail(result, a, 0, failed);
  if ((result = fileB.Open(b)) != ReadResult::kOk) return Fail(result, b, 1, failed);

  uint64_t rest = a.size;
  size_t limit = FirstChunk;
  while (rest != 0) {
    if (ConsolePollKey() == kKeyEsc) {
      UserAbort = 1;
      return CompareResult::kAborted;
    }
    if ((ChunkTick++ & 15) == 0) ShowSpinner();

    size_t length = rest < limit ? static_cast<size_t>(rest) : limit;
    limit = CompareBufferSize;
    if ((result = fileA.Read(CompareBufferA, length)) != ReadResult::kOk) {
      return Fail(result, a, 0, failed);
    }
    if ((result = fileB.Read(CompareBufferB, length)) != ReadResult::kOk) {
      return Fail(result, b, 1, failed);
    }
    if (memcmp(CompareBufferA, CompareBufferB, length) != 0) return CompareResult::kDifferent;
    rest -= length;
  }
  if ((result = fileA.Recheck()) != ReadResult::kOk) return Fail(result, a, 0, failed);
  if ((result = fileB.Recheck()) != ReadResult::kOk) return Fail(result, b, 1, failed);
  return CompareResult::kSame;
}

int CompareFiles(const char* pathA, const char* pathB, uint64_t size) {
  RecordedFile a;
  RecordedFile b;
  a.path = pathA;
  b.path = pathB;
  a.size = b.size = size;
  int failed = 0;
  switch (CompareRecordedFiles(a, b, &failed)) {
    case CompareResult::kSame:
    case CompareResult::kAborted:
      return 0;
    case CompareResult::kDifferent:
      return 1;
    case CompareResult::kFailed:
      break;
  }
  return -1;
}
