// Progress and abort for the search: the spinner, the key poll and an abort
// flag, shared by the thread that writes the log and the reader threads.
#pragma once

#include <atomic>
#include <cstdint>

class SearchProgress {
 public:
  // readersApart: reads run on threads of their own, and only the thread
  // that writes the log (the one that made this object) touches the
  // console. Otherwise every read polls and turns the spinner itself.
  explicit SearchProgress(bool readersApart) : ReadersApart(readersApart) {}

  // Counts a read of length bytes about to begin. With readers on the same
  // thread: advances ChunkTick, turns the spinner on every 16th read and
  // polls the keyboard at least once every 16 reads and every 16 MiB.
  // false when the search is to stop (ESC; UserAbort is then set).
  bool BeginRead(uint64_t length);
  // On the log's thread, while it waits for readers: turns the spinner for
  // the reads begun since and polls the keyboard. false on ESC.
  bool Tick();
  // True once ESC was pressed: readers stop before their next read.
  bool Aborted() const { return AbortFlag.load(std::memory_order_relaxed); }

 private:
  // Sets the abort flag and UserAbort; the log's thread only.
  void Abort();

  const bool ReadersApart;
  std::atomic<bool> AbortFlag{false};
  std::atomic<uint64_t> Reads{0};  // begun, when readers are apart
  uint64_t ReadsShown = 0;
  uint64_t BytesSincePoll = 0;
  uint32_t ReadsSincePoll = 0;
};
