// Progress and abort of a run.
#include "dupehunt/progress.h"

#include "library/output.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kPollBytes = 16u << 20;
constexpr uint32_t kPollReads = 16;

}  // namespace

bool RunProgress::BeginDirectory() {
  // The post-increment makes counts 0, 4, 8 and so on turn the spinner: the first directory does,
  // then every fourth.
  if ((DirectoryCount++ & 3) == 0) ShowSpinner();
  return PollKey();
}

void RunProgress::BeginChunk() {
  if ((ChunkCount++ & 15) == 0) ShowSpinner();
}

bool RunProgress::PollKey() {
  if (ConsolePollKey() != kKeyEsc) return true;
  Abort();
  return false;
}

bool SearchProgress::BeginRead(uint64_t length) {
  if (ReadersApart) {
    if (Aborted()) return false;
    // Reader threads never touch the console. They only count and check the abort flag, and Tick
    // turns the spinner for them on the log's thread.
    Reads.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Polls before a read that would pass either limit. After 10 MiB, a 7 MiB read polls (17 > 16
  // MiB), and then its 7 MiB starts the new count.
  if (ReadsSincePoll >= kPollReads || BytesSincePoll + length > kPollBytes) {
    ReadsSincePoll = 0;
    BytesSincePoll = 0;
    if (!Run->PollKey()) return false;
  }
  ReadsSincePoll++;
  BytesSincePoll += length;
  Run->BeginChunk();
  return true;
}

bool SearchProgress::Tick() {
  const uint64_t reads = Reads.load(std::memory_order_relaxed);
  // One chunk for each read begun since the last Tick, so the spinner keeps the same pace as when
  // readers share the thread.
  for (; ReadsShown < reads; ++ReadsShown) Run->BeginChunk();
  if (Aborted()) return false;
  return Run->PollKey();
}
