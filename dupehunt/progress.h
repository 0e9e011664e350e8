// Progress and abort: the spinner, the key poll and the abort flag of a run,
// used by the walk, the sorting of the search and the comparison alike; and
// the pace at which the search's reads turn the one and poll the other.
#pragma once

#include <atomic>
#include <cstdint>

// A run's progress and abort. Only the thread that writes the console
// counts and polls; the abort flag may be read on any thread.
class RunProgress {
 public:
  RunProgress() = default;
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  // The walk: counts a directory begun, turns the spinner at every fourth
  // from the first and takes one waiting key. false on ESC (aborted then).
  bool BeginDirectory();
  // Counts a chunk begun; the spinner turns on every 16th from the first.
  void BeginChunk();
  // Takes one waiting key. false on ESC (aborted then).
  bool PollKey();
  void Abort() { AbortFlag.store(true, std::memory_order_relaxed); }
  // True once ESC was pressed; never cleared.
  bool Aborted() const { return AbortFlag.load(std::memory_order_relaxed); }

  uint32_t Directories() const { return DirectoryCount; }
  uint32_t Chunks() const { return ChunkCount; }
  // The count the chunks go on from (wrapping): the spinner turns on every
  // 16th of the process, not of the run.
  void ContinueChunks(uint32_t chunks) { ChunkCount = chunks; }

 private:
  std::atomic<bool> AbortFlag{false};
  uint32_t DirectoryCount = 0;
  uint32_t ChunkCount = 0;
};

// The pace of the search's reads on the run's progress.
class SearchProgress {
 public:
  // readersApart: reads run on threads of their own, and only the thread
  // that writes the log (the one that made this object) touches the
  // console. Otherwise every read polls and turns the spinner itself.
  SearchProgress(RunProgress* run, bool readersApart) : Run(run), ReadersApart(readersApart) {}

  // Counts a read of length bytes about to begin. With readers on the same
  // thread: counts a chunk, and polls the keyboard at least once every 16
  // reads and every 16 MiB. false when the search is to stop (ESC).
  bool BeginRead(uint64_t length);
  // On the log's thread, while it waits for readers: counts the chunks of
  // the reads begun since and polls the keyboard. false on ESC.
  bool Tick();
  // True once ESC was pressed: readers stop before their next read.
  bool Aborted() const { return Run->Aborted(); }

 private:
  RunProgress* const Run;
  const bool ReadersApart;
  std::atomic<uint64_t> Reads{0};  // begun, when readers are apart
  uint64_t ReadsShown = 0;
  uint64_t BytesSincePoll = 0;
  uint32_t ReadsSincePoll = 0;
};
