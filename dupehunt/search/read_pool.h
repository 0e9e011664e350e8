// A pool of reader threads: the reads of the search run on it, many at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// Starts count threads into threads, thread k running body(k). A thread the
// system refuses (or the memory for it) is one fewer: the threads started
// so far stay, numbered 0 up, and the caller does without the rest.
template <class Body>
void StartThreads(std::vector<std::thread>* threads, unsigned count, const Body& body) {
  try {
    threads->reserve(count);
    for (unsigned k = 0; k < count; ++k) threads->emplace_back(body, k);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

// Runs jobs of numbered tasks on its threads. A thread that waits for a
// ForEach job of its own helps with the tasks of other ForEach jobs
// meanwhile (never with the started job's), so tasks may start jobs. Each thread has a slot number,
// for buffers of its own: the pool's threads 0 .. Threads() - 1, any other thread Threads().
class ReadPool {
 public:
  using Task = std::function<void(size_t index, unsigned slot)>;

  // threads may be 0: then every task runs on the thread that asks for it.
  explicit ReadPool(unsigned threads);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  unsigned Threads() const { return static_cast<unsigned>(Workers.size()); }
  // Slots to size per-thread state for: Threads() + 1.
  unsigned Slots() const { return Threads() + 1; }
  // The calling thread's slot.
  unsigned Slot() const;

  // Runs task(k, slot) for every k in [0, count) and returns when all have
  // run; the calling thread takes part.
  void ForEach(size_t count, const Task& task);
  // Starts task(k, slot) for every k in [0, count), in ascending order of k as
  // threads become free, without waiting. The tasks must not end before
  // Finish is called. With no threads, nothing runs until RunNextStarted.
  void Start(size_t count, Task task);
  // Without threads: runs the next task of the started job on the caller;
  // false when none is left.
  bool RunNextStarted();
  // Lets the started job's remaining tasks go untaken and waits until the
  // running ones are done.
  void Finish();

 private:
  struct Job {
    Task task;
    size_t count = 0;
    std::atomic<size_t> next{0};
    size_t done = 0;  // under Lock
  };

  void Work(unsigned slot);
  // Takes one task of job and runs it; false when none is left. Lock held on
  // entry and on return.
  bool RunOne(Job* job, unsigned slot, std::unique_lock<std::mutex>* lock);

  std::mutex Lock;
  std::condition_variable Wake;   // a job has tasks, or the pool stops
  std::condition_variable Ended;  // a task has ended
  std::vector<Job*> Jobs;         // with tasks left, newest last
  std::shared_ptr<Job> Started;
  bool Stopping = false;
  std::vector<std::thread> Workers;
};
