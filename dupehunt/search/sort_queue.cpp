// The sizes of the search, sorted ahead of the log.
#include "dupehunt/search/sort_queue.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace {

// How often the log's thread turns the spinner and polls the keyboard, while
// it waits for readers and while it takes sizes they sorted ahead.
constexpr std::chrono::milliseconds kTickInterval(50);
constexpr unsigned kMaxReaders = 64;
constexpr unsigned kSolidStateReaders = 8;
// Files of the table whose fingerprints one task reads ahead.
constexpr uint32_t kFilesABatch = 64;

}  // namespace

SortQueue::SortQueue(const FileTable* table, std::vector<uint32_t> heads, SearchState* state,
                     unsigned readers, RunProgress* progress)
    : Table(table),
      Heads(std::move(heads)),
      State(state),
      Progress(progress, readers > 1),
      Pool(readers > 1 ? readers : 0),
      Sorter(table, &Pool, &Progress),
      Done(Heads.size(), 0) {
  // With readers apart, the fingerprints first, file by file in table
  // order, so that a directory's files are read together; then the sizes, in
  // the order the log needs them. One reader on the log's thread reads each
  // size's files as the log comes to it, so that every group is logged
  // before the reads of the sizes after it begin.
  if (!Heads.empty() && Pool.Threads() > 0) {
    Batches = (Table->Count() + kFilesABatch - 1) / kFilesABatch;
  }
  Sorter.KeepSmallFiles(Heads, State->sizeNext.get(), State->setNext.get());
  BatchesLeft = Batches;
  Pool.Start(Batches + Heads.size(), [this](size_t k, unsigned) {
    if (k < Batches) {
      FingerprintBatch(k);
    } else {
      Sort(k - Batches);
    }
  });
}

SortQueue::~SortQueue() { Pool.Finish(); }

size_t SortQueue::BufferBytes(unsigned readers) {
  return SizeSorter::BufferBytes(readers > 1 ? readers + 1 : 1);
}

void SortQueue::FingerprintBatch(size_t k) {
  const uint32_t begin = static_cast<uint32_t>(k) * kFilesABatch;
  const uint32_t end =
      Table->Count() - begin < kFilesABatch ? Table->Count() : begin + kFilesABatch;
  bool read = true;
  try {
    Sorter.FingerprintAhead(begin, end, State->standing.get(), State->setNext.get());
  } catch (const std::bad_alloc&) {
    read = false;
  }
  std::lock_guard<std::mutex> guard(Lock);
  if (!read) OutOfMemory = true;
  if (--BatchesLeft == 0) Fingerprinted.notify_all();
}

void SortQueue::Sort(size_t k) {
  {
    // Tasks are taken in order: the batches still running end without
    // waiting for anything.
    std::unique_lock<std::mutex> lock(Lock);
    Fingerprinted.wait(lock, [this] { return BatchesLeft == 0; });
  }
  std::vector<UnreadFile> unread;
  const uint32_t head = Heads[k];
  Status sorted = Status::Error(StatusKind::kAborted);
  if (!Progress.Aborted()) {
    try {
      sorted = Sorter.Sort(head, Table->Size(head), State->sizeNext.get(), State->setNext.get(),
                           State->standing.get(), &unread);
    } catch (const std::bad_alloc&) {
      sorted = Status::Error(StatusKind::kNoMemory);
    }
  }
  std::lock_guard<std::mutex> guard(Lock);
  if (OutOfMemory) sorted = Status::Error(StatusKind::kNoMemory);
  if (!unread.empty()) Unread[k] = std::move(unread);
  if (!sorted.ok() && k < FirstFailed) {
    FirstFailed = k;
    Failure = std::move(sorted);
  }
  Done[k] = 1;
  Sorted.notify_all();
}

Status SortQueue::AwaitNext(Reporter* reporter) {
  const size_t k = Next++;
  std::unique_lock<std::mutex> lock(Lock);
  while (Done[k] == 0) {
    if (Pool.Threads() == 0) {
      lock.unlock();
      const bool ran = Pool.RunNextStarted();
      lock.lock();
      if (!ran) return Status::Error(StatusKind::kAborted);  // cannot happen: sizes run in order
      continue;
    }
    if (Sorted.wait_for(lock, kTickInterval, [this, k] { return Done[k] != 0; })) break;
    lock.unlock();
    const bool going = Progress.Tick();
    LastTick = std::chrono::steady_clock::now();
    lock.lock();
    if (!going) return Status::Error(StatusKind::kAborted);
  }
  Status sorted = k == FirstFailed ? std::move(Failure) : Status::Ok();
  auto unread = Unread.find(k);
  std::vector<UnreadFile> files;
  if (unread != Unread.end()) {
    files = std::move(unread->second);
    Unread.erase(unread);
  }
  lock.unlock();
  // Readers apart: the keyboard is polled by the clock, not for every size,
  // however far ahead the readers are.
  if (Pool.Threads() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now - LastTick >= kTickInterval) {
      LastTick = now;
      if (!Progress.Tick()) return Status::Error(StatusKind::kAborted);
    }
  }
  for (const UnreadFile& file : files) WarnUnreadable(reporter, file.result, file.path);
  return sorted;
}

unsigned SearchReaders(Platform& platform, const char* path, unsigned given) {
  if (given >= 1 && given <= kMaxReaders) return given;
  return path != nullptr && platform.StorageTurns(path) ? 1 : kSolidStateReaders;
}

unsigned ReadersAskedFor(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  const unsigned long readers = std::strtoul(text, &end, 10);
  return *end == '\0' && readers >= 1 && readers <= kMaxReaders ? static_cast<unsigned>(readers)
                                                                : 0;
}
