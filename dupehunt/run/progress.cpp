// Progress and abort of a run.
#include "dupehunt/run/progress.h"

#include "library/common.h"
#include "library/output.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

// Bytes that same-thread reads may take between two key polls (16 MiB).
constexpr uint64_t kPollBytes = 16u << 20;
constexpr uint32_t kPollReads = 16;
// The progress line's text: first shown this long after the walk began, and
// refreshed at most this often.
constexpr std::chrono::milliseconds kProgressPace(100);
// Files found between two looks at the clock.
constexpr uint64_t kFilesALook = 256;

}  // namespace

// The count is tested before it grows, so the first directory (count 0) turns the spinner, then
// the fifth, the ninth; the others only refresh the text.
bool RunProgress::BeginDirectory() {
  if ((DirectoryCount++ & 3) == 0) {
    Show(true);
  } else {
    Refresh();
  }
  return PollKey();
}

void RunProgress::FoundFile() {
  // Only every 256th file looks at the clock, so a fast walk reads the clock seldom.
  if (++FileCount % kFilesALook == 0) Refresh();
}

void RunProgress::BeginChunk() {
  if ((ChunkCount++ & 15) == 0) {
    Show(true);
  } else {
    Refresh();
  }
}

void RunProgress::BeginSearch(uint64_t bytes, uint64_t files) {
  Searching = true;
  BytesToCompare = bytes;
  FilesToSettle = files;
}

std::string RunProgress::Text() const {
  if (!Searching) {
    return std::to_string(FileCount) + " files, " + std::to_string(DirectoryCount) + " directories";
  }
  uint64_t compared = BytesCompared.load(std::memory_order_relaxed);
  // Bytes read beyond a size not yet settled may run ahead for a while.
  if (compared > BytesToCompare) compared = BytesToCompare;
  // The long double keeps compared * 100 from overflowing 64 bits; 3 MiB of 12 MiB gives 25.
  // Nothing to compare counts as 100%, not a division by zero.
  const uint64_t share =
      BytesToCompare == 0
          ? 100
          : static_cast<uint64_t>(static_cast<long double>(compared) * 100 / BytesToCompare);
  uint64_t settled = FilesSettled.load(std::memory_order_relaxed);
  if (settled > FilesToSettle) settled = FilesToSettle;
  return BytesInUnits(compared) + " of " + BytesInUnits(BytesToCompare) + " compared (" +
         std::to_string(share) + "%), " + std::to_string(settled) + " of " +
         std::to_string(FilesToSettle) + " files settled";
}

void RunProgress::Show(bool turn) {
  const auto now = std::chrono::steady_clock::now();
  // The first call starts the pace: the text first shows 100 ms later, while the spinner still
  // turns meanwhile.
  if (!Started) {
    Started = true;
    NextShow = now + kProgressPace;
  }
  if (now < NextShow) {
    if (turn) ShowSpinner();
    return;
  }
  NextShow = now + kProgressPace;
  ShowProgress(Text().c_str(), turn);
}

bool RunProgress::PollKey() {
  if (ConsolePollKey() != kKeyEsc) return true;
  Abort();
  return false;
}

bool SearchProgress::BeginRead(uint64_t length) {
  // Readers apart never touch the console: they only count the read for Tick to replay as chunks.
  if (ReadersApart) {
    if (Aborted()) return false;
    Reads.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // With 4 MiB reads, the fifth would bring the bytes to 20 MiB, past 16 MiB, so it polls first
  // and the counters restart.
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
  // Turns the spinner once per read begun since the last Tick, as same-thread reads would.
  for (; ReadsShown < reads; ++ReadsShown) Run->BeginChunk();
  Run->Refresh();
  if (Aborted()) return false;
  return Run->PollKey();
}
