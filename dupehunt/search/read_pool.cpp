// A pool of reader threads.
#include "dupehunt/search/read_pool.h"

#include <algorithm>
#include <utility>

namespace {

constexpr unsigned kNoSlot = ~0u;
thread_local unsigned ThreadSlot = kNoSlot;

}  // namespace

ReadPool::ReadPool(unsigned threads) {
  // With no thread at all, every task runs on the thread that asks for it.
  StartThreads(&Workers, threads, [this](unsigned slot) { Work(slot); });
}

ReadPool::~ReadPool() {
  Finish();
  {
    std::lock_guard<std::mutex> guard(Lock);
    Stopping = true;
  }
  Wake.notify_all();
  for (std::thread& worker : Workers) worker.join();
}

unsigned ReadPool::Slot() const { return ThreadSlot == kNoSlot ? Threads() : ThreadSlot; }

bool ReadPool::RunOne(Job* job, unsigned slot, std::unique_lock<std::mutex>* lock) {
  const size_t index = job->next.fetch_add(1);
  if (index >= job->count) {
    Jobs.erase(std::remove(Jobs.begin(), Jobs.end(), job), Jobs.end());
    return false;
  }
  if (index + 1 == job->count) Jobs.erase(std::remove(Jobs.begin(), Jobs.end(), job), Jobs.end());
  lock->unlock();
  job->task(index, slot);
  lock->lock();
  // Only the end of a whole job wakes anyone: its waiter.
  if (++job->done == job->count) Ended.notify_all();
  return true;
}

void ReadPool::Work(unsigned slot) {
  ThreadSlot = slot;
  std::unique_lock<std::mutex> lock(Lock);
  for (;;) {
    Wake.wait(lock, [this] { return Stopping || !Jobs.empty(); });
    if (Jobs.empty()) return;  // stopping
    RunOne(Jobs.back(), slot, &lock);
  }
}

void ReadPool::ForEach(size_t count, const Task& task) {
  if (count == 0) return;
  const unsigned slot = Slot();
  if (count == 1) {
    task(0, slot);  // nothing to share: no thread is woken for it
    return;
  }
  Job job;
  job.task = task;
  job.count = count;
  std::unique_lock<std::mutex> lock(Lock);
  if (!Workers.empty()) {
    Jobs.push_back(&job);
    Wake.notify_all();
    Ended.notify_all();  // threads waiting in ForEach may help
  }
  if (Workers.empty()) {
    lock.unlock();
    for (size_t k = 0; k < count; ++k) task(k, slot);
    return;
  }
  while (RunOne(&job, slot, &lock)) {
  }
  // The rest is running elsewhere; meanwhile help with other ForEach jobs,
  // newest first. Never with the started job: its task would run inside
  // this one, on this thread's buffers, which this job's caller still holds.
  while (job.done < count) {
    Job* other = nullptr;
    for (auto it = Jobs.rbegin(); it != Jobs.rend() && other == nullptr; ++it)
      if (*it != Started.get()) other = *it;
    if (other != nullptr) {
      RunOne(other, slot, &lock);
    } else {
      Ended.wait(lock);
    }
  }
}

void ReadPool::Start(size_t count, Task task) {
  Finish();
  std::lock_guard<std::mutex> guard(Lock);
  Started = std::make_shared<Job>();
  Started->task = std::move(task);
  Started->count = count;
  if (!Workers.empty() && count > 0) {
    Jobs.insert(Jobs.begin(), Started.get());  // oldest: inner jobs go first
    Wake.notify_all();
  }
}

bool ReadPool::RunNextStarted() {
  if (!Started || !Workers.empty()) return false;
  const size_t index = Started->next.fetch_add(1);
  if (index >= Started->count) return false;
  Started->task(index, Slot());
  return true;
}

void ReadPool::Finish() {
  std::unique_lock<std::mutex> lock(Lock);
  if (!Started) return;
  Job* job = Started.get();
  Jobs.erase(std::remove(Jobs.begin(), Jobs.end(), job), Jobs.end());
  // Tasks not taken yet are never taken now.
  const size_t taken = std::min(job->next.exchange(job->count), job->count);
  job->count = taken;  // so that the last task running wakes this wait
  if (!Workers.empty()) Ended.wait(lock, [job, taken] { return job->done >= taken; });
  Started.reset();
}
