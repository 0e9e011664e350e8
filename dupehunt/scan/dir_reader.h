// Directories read ahead of the walk by threads of their own, so that the
// reads of many directories (each an open, a stream of entries and a
// metadata call per entry) wait on the storage at once. The threads only
// read: the walk takes what they read in its own order and decides
// everything itself, so what it records is what a walk on one thread
// records.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/status.h"

// What was found of one directory, opened by name relative to its parent.
struct DirRead {
  Status opened;  // why it could not be opened, when it could not
  FileHandle handle;
  FileIdentity identity;
  std::vector<DirEntry> entries;  // the first batch of those the walk takes
  bool readAll = false;           // entries are all the directory has
  bool readFailed = false;        // its entries could not all be read
  // Subdirectories read too, by entry index: the first ones in entry
  // order, each with what was read below it.
  std::vector<std::pair<size_t, std::unique_ptr<DirRead>>> below;
};

// Reads one directory, name below parent, into *read; false when it did
// not (a stop, or memory short): the walk reads it itself then.
using ReadOneDir =
    std::function<bool(const FileHandle& parent, const std::string& name, DirRead* read)>;

class DirReaders {
 public:
  // A directory's subdirectories queued for reading.
  struct Batch;

  // threads reading with readOne; at most mostAhead directories read (or
  // being read) and not yet taken. Fewer threads when the system gives
  // fewer (Threads()).
  DirReaders(ReadOneDir readOne, unsigned threads, size_t mostAhead);
  // Settles every batch and ends the threads.
  ~DirReaders();
  DirReaders(const DirReaders&) = delete;
  DirReaders& operator=(const DirReaders&) = delete;

  unsigned Threads() const { return static_cast<unsigned>(Workers.size()); }

  // Queues the subdirectories (entry index and name) of the directory open
  // as *parent, which stays open and is not read from until the batch is
  // settled. The batch queued last is read first, each in its order: so the
  // threads keep to the order the walk goes in, depth first.
  Batch* Queue(const FileHandle* parent, std::vector<std::pair<size_t, std::string>> dirs);
  // The subdirectory at entry index at of batch, taken in entry order:
  // true with *read filled when a thread read it (waiting for one that is
  // reading it); false when none did, and none will.
  bool Take(Batch* batch, size_t at, DirRead* read);
  // Ends batch: what is queued is left unread, what is being read is waited
  // for, what was read and not taken is closed.
  void Settle(Batch* batch);
  // Settles every batch.
  void SettleAll();

 private:
  void Work();
  // The first queued directory of the batch queued last that has one;
  // nullptr when none, or when mostAhead are out already.
  struct Job;
  Job* NextJob();
  // Waits, with lock held, until no thread reads job.
  void Await(Job* job, std::unique_lock<std::mutex>& lock);
  // Settle with the lock held (waits on it).
  void SettleLocked(Batch* batch, std::unique_lock<std::mutex>& lock);

  const ReadOneDir ReadOne;
  const size_t MostAhead;
  std::mutex Lock;
  std::condition_variable WorkWaiting;  // a job queued, a slot free, the end
  std::condition_variable ReadDone;     // a job read
  std::vector<std::unique_ptr<Batch>> Batches;
  size_t Ahead = 0;       // jobs being read, or read and not taken
  size_t Idle = 0;        // threads waiting for a job
  bool Awaiting = false;  // the walk waits for a job being read
  bool Ending = false;
  std::vector<std::thread> Workers;
};
