// The sizes of the search, sorted ahead of the log by the reader threads and
// handed to the log's thread in the order its pair loop meets them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "dupehunt/run/progress.h"
#include "dupehunt/scan/file_table.h"
#include "dupehunt/search/read_pool.h"
#include "dupehunt/search/search_state.h"
#include "dupehunt/search/size_sorter.h"
#include "platform/status.h"

class SortQueue {
 public:
  // heads: the first file of every size that two or more files of table
  // have, in ascending order; each size's files follow state's sizeNext from
  // there. The queue sorts them into state's setNext and standing (see
  // SizeSorter::Sort) with readers reads in flight (1: on the log's
  // thread, as it needs them), on the run's progress. state (with its
  // links) outlives the queue.
  SortQueue(const FileTable* table, std::vector<uint32_t> heads, SearchState* state,
            unsigned readers, RunProgress* progress);
  // Stops the readers: what they had begun is finished, nothing more starts.
  ~SortQueue();
  SortQueue(const SortQueue&) = delete;
  SortQueue& operator=(const SortQueue&) = delete;

  // True when file is the first file of the next size the log needs.
  bool IsNextHead(uint32_t file) const { return Next < Heads.size() && Heads[Next] == file; }
  // Waits until that size is sorted, turning the spinner and polling the
  // keyboard meanwhile, then shows through reporter the warning of each of
  // its files that could not be read (dropped from the search). Ok when the
  // search goes on with it; else how its sorting ended (see SizeSorter::Sort:
  // kAborted, the table's failure, kNoMemory), or kAborted on ESC meanwhile.
  Status AwaitNext(Reporter* reporter);

  // Memory the queue's read buffers may take.
  static size_t BufferBytes(unsigned readers);

 private:
  // Reads ahead the fingerprints of the files of batch k (see
  // SizeSorter::FingerprintAhead); on the thread that takes it.
  void FingerprintBatch(size_t k);
  // Sorts size k once every batch is read; on the thread that takes it.
  void Sort(size_t k);

  const FileTable* Table;
  std::vector<uint32_t> Heads;
  SearchState* const State;
  size_t Next = 0;  // the size the log needs next
  // When the log's thread last polled the keyboard: sizes sorted ahead are
  // taken without a wait, and the keyboard is polled by the clock then.
  std::chrono::steady_clock::time_point LastTick = std::chrono::steady_clock::now();

  SearchProgress Progress;
  ReadPool Pool;
  SizeSorter Sorter;

  size_t Batches = 0;  // of the fingerprints read ahead, in table order

  std::mutex Lock;
  std::condition_variable Sorted;
  std::condition_variable Fingerprinted;  // every batch is read
  size_t BatchesLeft = 0;
  bool OutOfMemory = false;         // a batch of fingerprints could not be read for want of memory
  std::vector<unsigned char> Done;  // per size: 1 once its sorting has ended
  // The first size, in the log's order, whose sorting failed, and how: the
  // log stops there, so a later size's failure is not kept.
  size_t FirstFailed = SIZE_MAX;
  Status Failure;
  std::map<size_t, std::vector<UnreadFile>> Unread;  // per size, when it has any
};

// The reads in flight for the search: given when it is from 1 to 64; else
// 1 when the storage of path turns (a disk whose reads all wait for one
// head), and 8 otherwise.
unsigned SearchReaders(Platform& platform, const char* path, unsigned given);
// The number of reads that text (DUPEHUNT_READERS) asks for: 1 to 64, or 0
// when it holds no such number.
unsigned ReadersAskedFor(const char* text);
