// Progress and abort: the spinner, the key poll and the abort flag of a run,
// used by the walk, the sorting of the search and the comparison alike; and
// the pace at which the search's reads turn the one and poll the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The size of a processor's cache line, the unit its cores hand each other
// on a write (64 bytes on the x86 and most ARM processors).
constexpr size_t kCacheLine = 64;

// A run's progress and abort. Only the thread that writes the console
// counts the walk, turns the spinner, shows the progress line and polls;
// the abort flag and the search's figures may be touched on any thread.
//
// The progress line beside the spinner tells during the walk the files and
// directories found, during the search the bytes compared of the bytes to
// compare, as a share, and the files settled. Its text is shown at the
// spinner's turns and between them, first 100 ms after the walk began and
// then at most every 100 ms; every other console line clears it first.
class RunProgress {
 public:
  RunProgress() = default;
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  // The walk: counts a directory begun, turns the spinner at every fourth
  // from the first and takes one waiting key. false on ESC (aborted then).
  bool BeginDirectory();
  // The walk: counts a file found.
  void FoundFile();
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

  // The search begins: bytes and files to compare (the files of sizes that
  // others share). Before any reader counts.
  void BeginSearch(uint64_t bytes, uint64_t files);
  // Any thread: bytes read for the comparison.
  void CountCompared(uint64_t bytes) { BytesCompared.fetch_add(bytes, std::memory_order_relaxed); }
  // Any thread: files settled, with the bytes of theirs not counted as read
  // (taken modulo 2^64: the bytes read beyond their size take away).
  void CountSettled(uint64_t files, uint64_t bytes) {
    FilesSettled.fetch_add(files, std::memory_order_relaxed);
    BytesCompared.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Shows the progress line when its time has come (the spinner's frame as
  // it is).
  void Refresh() { Show(false); }
  // The text of the progress line now.
  std::string Text() const;

 private:
  // Shows the line (turning the spinner when turn) when its time has come;
  // else, when turn, turns the spinner alone.
  void Show(bool turn);

  std::atomic<bool> AbortFlag{false};
  uint32_t DirectoryCount = 0;
  uint32_t ChunkCount = 0;
  uint64_t FileCount = 0;
  bool Searching = false;
  uint64_t BytesToCompare = 0;
  uint64_t FilesToSettle = 0;
  // The readers' counters have a cache line of their own: their writes
  // would otherwise take the line of the abort flag, which every reader reads
  // before every file, away from the others.
  alignas(kCacheLine) std::atomic<uint64_t> BytesCompared{0};
  std::atomic<uint64_t> FilesSettled{0};
  alignas(kCacheLine) bool Started = false;
  std::chrono::steady_clock::time_point NextShow;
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
  // Any thread: bytes read for the comparison; files settled with the bytes
  // of theirs not counted as read (RunProgress).
  void Compared(uint64_t bytes) { Run->CountCompared(bytes); }
  void Settled(uint64_t files, uint64_t bytes) { Run->CountSettled(files, bytes); }
  // Readers apart: reads made ahead of the sorting and the bytes they
  // compared, counted together once a batch of them is over (the readers
  // check Aborted before each).
  void CountReadsAhead(uint64_t reads, uint64_t bytes) {
    if (reads == 0) return;
    Reads.fetch_add(reads, std::memory_order_relaxed);
    Compared(bytes);
  }

 private:
  RunProgress* const Run;
  const bool ReadersApart;
  // Begun, when readers are apart: on a line apart from what they read.
  alignas(kCacheLine) std::atomic<uint64_t> Reads{0};
  alignas(kCacheLine) uint64_t ReadsShown = 0;
  uint64_t BytesSincePoll = 0;
  uint32_t ReadsSincePoll = 0;
};
