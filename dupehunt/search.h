// The duplicate search: every group of identical files, and the summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dupehunt/compare.h"
#include "dupehunt/file_reader.h"
#include "platform/status.h"

class FileTable;
class Reporter;
class RunProgress;

constexpr uint32_t kClusterSize = 4096;

// How a search goes about its work.
struct SearchOptions {
  // The literal engine's switch (and a test seam): the plain pair loop,
  // testing every later file and comparing every candidate pair, as the
  // search does when the memory for its links by size and by contents cannot
  // be allocated.
  bool pairLoopOnly = false;
  // The reads in flight, as the run was told (DUPEHUNT_READERS); 0: chosen
  // by the storage (SearchReaders).
  unsigned readers = 0;
};

// The figures of the log's summary.
struct SearchSummary {
  uint64_t TotalFiles = 0;
  uint64_t EmptyFiles = 0;
  uint64_t DuplicatedFiles = 0;
  uint64_t DuplicatedBytes = 0;
  uint64_t WasteFiles = 0;
  uint64_t WasteBytes = 0;
  uint64_t WastedClusters = 0;  // of kClusterSize bytes: the space wasted
};

// Takes each group of identical files once its last member is known, and
// the summary once it is written.
class GroupSink {
 public:
  // group holds the group's files in log order, its first file first.
  virtual void TakeGroup(const std::vector<RecordedFile>& group) = 0;
  // The search is complete: its summary. A search cut short has none.
  virtual void TakeSummary(const SearchSummary& /*summary*/) {}

 protected:
  ~GroupSink() = default;
};

// What became of a file of a group, as the delete list or the reclaim
// decided once the search was complete.
enum class Fate { kKept, kListed, kReplaced, kLeft };

// Takes each decision about a file: its fate and why (the rule that kept
// it, or the reason it was left as it was; may be empty).
class FateSink {
 public:
  virtual void TakeFate(const RecordedFile& file, Fate fate, const std::string& why) = 0;

 protected:
  ~FateSink() = default;
};

// Hands every group and the summary to each of its sinks in turn, in the
// order they were added: the outputs of a run, side by side.
class GroupSinks : public GroupSink {
 public:
  void Add(GroupSink* sink) { Sinks.push_back(sink); }
  bool Empty() const { return Sinks.empty(); }
  void TakeGroup(const std::vector<RecordedFile>& group) override {
    for (GroupSink* sink : Sinks) sink->TakeGroup(group);
  }
  void TakeSummary(const SearchSummary& summary) override {
    for (GroupSink* sink : Sinks) sink->TakeSummary(summary);
  }

 private:
  std::vector<GroupSink*> Sinks;
};

// What one search works on.
struct SearchRun {
  const FileTable* table = nullptr;  // complete and flushed; only read
  RunProgress* progress = nullptr;
  CompareBuffers buffers;        // for the pairs that are compared
  GroupSink* groups = nullptr;   // takes each complete group; nullptr: none
  Reporter* reporter = nullptr;  // shows the warnings
  bool pairLoopOnly = false;     // no links by size: every pair is compared
  unsigned readers = 0;          // reads in flight; 0: chosen by the storage
};

// Writes the comparing log and its summary to DupLog. Candidate pairs are the
// files of equal non-zero size not yet grouped, each file with every later one
// in table order; two records of the same file are never paired, and a group
// never holds two names of one file (same device and inode): another name of
// a member is settled with the group, neither logged nor counted. A file that
// could not be read or changed since the scan is warned about once and joins
// no group. The log is that of comparing every candidate pair in turn, and
// the warnings are the same ones, though most pairs are proven different by
// fingerprints without opening them, and identical files are read about
// once. A warning comes when its file's size is sorted, which need not be
// the pair loop's place for it. Each group goes to run.groups as soon as it
// is complete, before the next group is logged; a group cut short is not
// handed on. The table's sizes stay as the walk saw them.
//
// Ok once the summary is written; otherwise no summary, and kAborted (ESC),
// kFailed (a record of the table could not be read back: a fatal error) or
// kNoMemory (the search's own state could not be had or grow: a fatal
// error).
Status FindDuplicates(const SearchRun& run);
