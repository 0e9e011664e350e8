// The threads that read directories ahead of the walk, and the batches of
// directories they read.
#include "dupehunt/scan/dir_reader.h"

#include <algorithm>
#include <new>
#include <utility>

#include "dupehunt/search/read_pool.h"

namespace {

enum class JobState : unsigned char {
  kQueued,   // waiting for a thread
  kReading,  // a thread reads it
  kRead,     // read, not taken yet
  kUnread,   // the thread could not read it: the walk does
  kGone,     // taken, settled, or left to the walk
};

}  // namespace

struct DirReaders::Job {
  const FileHandle* parent = nullptr;
  size_t at = 0;
  std::string name;
  JobState state = JobState::kQueued;
  DirRead read;
};

struct DirReaders::Batch {
  std::vector<Job> jobs;
  size_t nextQueued = 0;  // no job before it is queued
  size_t nextTaken = 0;   // no job before it is taken
};

DirReaders::DirReaders(ReadOneDir readOne, unsigned threads, size_t mostAhead)
    : ReadOne(std::move(readOne)), MostAhead(mostAhead) {
  // With no thread at all, the walk reads every directory itself.
  StartThreads(&Workers, threads, [this](unsigned) { Work(); });
}

DirReaders::~DirReaders() {
  SettleAll();
  {
    std::lock_guard<std::mutex> guard(Lock);
    Ending = true;
  }
  WorkWaiting.notify_all();
  for (std::thread& worker : Workers) worker.join();
}

DirReaders::Batch* DirReaders::Queue(const FileHandle* parent,
                                     std::vector<std::pair<size_t, std::string>> dirs) {
  std::unique_ptr<Batch> batch(new Batch);
  batch->jobs.resize(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    batch->jobs[i].parent = parent;
    batch->jobs[i].at = dirs[i].first;
    batch->jobs[i].name = std::move(dirs[i].second);
  }
  Batch* queued = batch.get();
  size_t waking;
  {
    std::lock_guard<std::mutex> guard(Lock);
    Batches.push_back(std::move(batch));
    // The first directory is left to the walk (NextJob).
    waking = Ahead < MostAhead ? std::min(Idle, dirs.size() - 1) : 0;
  }
  // As many threads woken as there are directories for, no more.
  for (size_t i = 0; i < waking; ++i) WorkWaiting.notify_one();
  return queued;
}

DirReaders::Job* DirReaders::NextJob() {
  if (Ahead >= MostAhead) return nullptr;
  for (size_t i = Batches.size(); i-- > 0;) {
    Batch& batch = *Batches[i];
    // The directory the walk comes to next is left to it: taken from a
    // thread that has only just begun it, it would cost the walk a wait.
    if (i + 1 == Batches.size()) batch.nextQueued = std::max(batch.nextQueued, batch.nextTaken + 1);
    while (batch.nextQueued < batch.jobs.size() &&
           batch.jobs[batch.nextQueued].state != JobState::kQueued) {
      ++batch.nextQueued;
    }
    if (batch.nextQueued < batch.jobs.size()) return &batch.jobs[batch.nextQueued++];
  }
  return nullptr;
}

void DirReaders::Work() {
  std::unique_lock<std::mutex> lock(Lock);
  for (;;) {
    if (Ending) return;
    Job* job = NextJob();
    if (job == nullptr) {
      ++Idle;
      WorkWaiting.wait(lock);
      --Idle;
      continue;
    }
    job->state = JobState::kReading;
    ++Ahead;
    // The job's batch, its parent open, stays until the job is read: a
    // settle waits for it.
    lock.unlock();
    bool read = false;
    try {
      read = ReadOne(*job->parent, job->name, &job->read);
    } catch (const std::bad_alloc&) {
    }
    if (!read) job->read = DirRead();
    lock.lock();
    job->state = read ? JobState::kRead : JobState::kUnread;
    if (Awaiting) ReadDone.notify_all();
  }
}

bool DirReaders::Take(Batch* batch, size_t at, DirRead* read) {
  std::unique_lock<std::mutex> lock(Lock);
  Job* job = nullptr;
  while (batch->nextTaken < batch->jobs.size()) {
    Job& candidate = batch->jobs[batch->nextTaken];
    if (candidate.at > at) break;
    ++batch->nextTaken;
    if (candidate.at == at) {
      job = &candidate;
      break;
    }
  }
  if (job == nullptr) return false;
  Await(job, lock);
  const JobState state = job->state;
  job->state = JobState::kGone;
  if (state == JobState::kQueued || state == JobState::kGone) return false;
  // A thread held back by the bound goes on.
  if (Ahead-- == MostAhead && Idle > 0) WorkWaiting.notify_one();
  if (state == JobState::kUnread) return false;
  *read = std::move(job->read);
  return true;
}

void DirReaders::Await(Job* job, std::unique_lock<std::mutex>& lock) {
  if (job->state != JobState::kReading) return;
  Awaiting = true;
  ReadDone.wait(lock, [job] { return job->state != JobState::kReading; });
  Awaiting = false;
}

void DirReaders::SettleLocked(Batch* batch, std::unique_lock<std::mutex>& lock) {
  for (Job& job : batch->jobs) {
    Await(&job, lock);
    if (job.state == JobState::kRead || job.state == JobState::kUnread) {
      --Ahead;
      (void)job.read.handle.Close();
    }
    job.state = JobState::kGone;
  }
  for (size_t i = 0; i < Batches.size(); ++i) {
    if (Batches[i].get() != batch) continue;
    Batches.erase(Batches.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
}

void DirReaders::Settle(Batch* batch) {
  std::unique_lock<std::mutex> lock(Lock);
  const bool bound = Ahead >= MostAhead;
  SettleLocked(batch, lock);
  // Threads held back by the bound go on.
  if (bound && Ahead < MostAhead && Idle > 0) WorkWaiting.notify_all();
}

void DirReaders::SettleAll() {
  std::unique_lock<std::mutex> lock(Lock);
  while (!Batches.empty()) SettleLocked(Batches.back().get(), lock);
}
