// Progress and abort for the search.
#include "dupehunt/progress.h"

#include "dupehunt/compare.h"
#include "dupehunt/file_table.h"
#include "library/output.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kPollBytes = 16u << 20;
constexpr uint32_t kPollReads = 16;

// Advances ChunkTick by one read; the spinner turns on every 16th.
void TickChunk() {
  if ((ChunkTick++ & 15) == 0) ShowSpinner();
}

}  // namespace

void SearchProgress::Abort() {
  AbortFlag.store(true, std::memory_order_relaxed);
  UserAbort = 1;
}

bool SearchProgress::BeginRead(uint64_t length) {
  if (ReadersApart) {
    if (Aborted()) return false;
    Reads.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (ReadsSincePoll >= kPollReads || BytesSincePoll + length > kPollBytes) {
    ReadsSincePoll = 0;
    BytesSincePoll = 0;
    if (ConsolePollKey() == kKeyEsc) {
      Abort();
      return false;
    }
  }
  ReadsSincePoll++;
  BytesSincePoll += length;
  TickChunk();
  return true;
}

bool SearchProgress::Tick() {
  const uint64_t reads = Reads.load(std::memory_order_relaxed);
  for (; ReadsShown < reads; ++ReadsShown) TickChunk();
  if (Aborted()) return false;
  if (ConsolePollKey() == kKeyEsc) {
    Abort();
    return false;
  }
  return true;
}
