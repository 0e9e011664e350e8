// The stream of a run's decisions and the outputs that take it. The run
// tells one list of sinks (DecisionSinks) each event as it happens: the run
// begins, the search begins its log, a group begins with its first file, a
// file of it, the group ends, the summary, what became of a file (its fate),
// what the list and the reclaim did, a warning, the run ends. The text log,
// the delete list (or the reclaim, behind the overlay boundary) and the JSON
// report are sinks side by side; each takes the events it wants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library/reporter.h"
#include "platform/platform.h"
#include "platform/status.h"

struct ReclaimCounts;
class KeepRules;

constexpr uint32_t kClusterSize = 4096;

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

// What became of a file of a group, as the delete list, the reclaim or the
// overlay boundary decided.
enum class Fate { kKept, kListed, kReplaced, kLeft };

// Takes the events of a run; each does nothing unless the sink wants it.
class DecisionSink {
 public:
  // The run begins: the program's version, the start paths and the options,
  // each as given on the command line.
  virtual void RunBegins(const char* /*version*/, const std::vector<std::string>& /*startPaths*/,
                         const std::vector<std::string>& /*options*/) {}
  // The search begins its log.
  virtual void SearchBegins() {}
  // A group of identical files begins with its first file in log order;
  // each later file of it follows, as the search confirms it. A group cut
  // short (ESC, a fatal condition) never ends.
  virtual void GroupBegins(const RecordedFile& /*first*/) {}
  virtual void GroupFile(const RecordedFile& /*file*/) {}
  // The group has every file.
  virtual void GroupEnds() {}
  // The search is complete: its summary. A search cut short has none.
  virtual void Summary(const SearchSummary& /*summary*/) {}
  // What became of a file of a group and why (the rule that kept it, or the
  // reason it was left as it was; may be empty).
  virtual void FileFate(const RecordedFile& /*file*/, Fate /*fate*/, const std::string& /*why*/) {}
  // The delete list has its name: its whole path, the names and bytes it holds.
  virtual void ListWritten(const std::string& /*wholeName*/, uint64_t /*names*/,
                           uint64_t /*bytes*/) {}
  // The reclaim ran in mode ("link" or "clone").
  virtual void Reclaimed(const char* /*mode*/, const ReclaimCounts& /*counts*/) {}
  // A warning, as the console shows it after "Warning: ".
  virtual void Warning(const std::string& /*text*/) {}
  // Why the run stopped before it was complete (a fatal condition, a start
  // path not found, a signal): the message the terminal or the fatal
  // report shows, without its last line end. Told before the run ends.
  virtual void Stopped(const std::string& /*message*/) {}
  // The run ends: its outcome ("completed", "aborted", "stopped" or
  // "fatal") and exit code. false when the sink's output could not be
  // written whole; it warned through warnings then (unless nullptr: a
  // fatal condition's own report is the last word).
  virtual bool RunEnds(const char* /*outcome*/, int /*exitCode*/, Reporter* /*warnings*/) {
    return true;
  }

 protected:
  ~DecisionSink() = default;
};

// A sink that takes each group whole: it collects a group's files from its
// beginning to its end and hands them over then; a group cut short is
// never handed over.
class WholeGroups : public DecisionSink {
 public:
  void GroupBegins(const RecordedFile& first) override { Group.assign(1, first); }
  void GroupFile(const RecordedFile& file) override { Group.push_back(file); }
  void GroupEnds() override {
    TakeGroup(Group);
    Group.clear();
  }
  // group holds the group's files in log order, its first file first.
  virtual void TakeGroup(const std::vector<RecordedFile>& group) = 0;

 protected:
  ~WholeGroups() = default;

 private:
  std::vector<RecordedFile> Group;
};

// Hands every event to each of its sinks in turn, in the order they were
// added: the outputs of a run, side by side.
class DecisionSinks : public DecisionSink {
 public:
  void Add(DecisionSink* sink) { Sinks.push_back(sink); }
  void RunBegins(const char* version, const std::vector<std::string>& startPaths,
                 const std::vector<std::string>& options) override {
    for (DecisionSink* sink : Sinks) sink->RunBegins(version, startPaths, options);
  }
  void SearchBegins() override {
    for (DecisionSink* sink : Sinks) sink->SearchBegins();
  }
  void GroupBegins(const RecordedFile& first) override {
    for (DecisionSink* sink : Sinks) sink->GroupBegins(first);
  }
  void GroupFile(const RecordedFile& file) override {
    for (DecisionSink* sink : Sinks) sink->GroupFile(file);
  }
  void GroupEnds() override {
    for (DecisionSink* sink : Sinks) sink->GroupEnds();
  }
  void Summary(const SearchSummary& summary) override {
    for (DecisionSink* sink : Sinks) sink->Summary(summary);
  }
  void FileFate(const RecordedFile& file, Fate fate, const std::string& why) override {
    for (DecisionSink* sink : Sinks) sink->FileFate(file, fate, why);
  }
  void ListWritten(const std::string& wholeName, uint64_t names, uint64_t bytes) override {
    for (DecisionSink* sink : Sinks) sink->ListWritten(wholeName, names, bytes);
  }
  void Reclaimed(const char* mode, const ReclaimCounts& counts) override {
    for (DecisionSink* sink : Sinks) sink->Reclaimed(mode, counts);
  }
  void Warning(const std::string& text) override {
    for (DecisionSink* sink : Sinks) sink->Warning(text);
  }
  void Stopped(const std::string& message) override {
    for (DecisionSink* sink : Sinks) sink->Stopped(message);
  }
  bool RunEnds(const char* outcome, int exitCode, Reporter* warnings) override {
    bool whole = true;
    for (DecisionSink* sink : Sinks) whole = sink->RunEnds(outcome, exitCode, warnings) && whole;
    return whole;
  }

 private:
  std::vector<DecisionSink*> Sinks;
};

// An output with a file of its own that an option begins (/J=): made from
// the table of options, owned by the run, a sink of its stream.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Begins the file at name: kExists when something has the name, kFailed
  // (the message says why) when it cannot be made. A file begun and not
  // given its name at the run's end goes with the object.
  virtual Status Begin(const char* name) = 0;
  // The sink that writes it.
  virtual DecisionSink* Sink() = 0;
  // The rules that choose the copy each group keeps, for an output that
  // tells it; they live as long as the run.
  virtual void KeepBy(const KeepRules& /*rules*/) {}
};

// Shows each warning through next and hands it to the stream too.
class StreamedWarnings : public Reporter {
 public:
  StreamedWarnings(Reporter* next, DecisionSink* stream) : Next(next), Stream(stream) {}
  void Warn(const std::string& text) override {
    Next->Warn(text);
    Stream->Warning(text);
  }

 private:
  Reporter* const Next;
  DecisionSink* const Stream;
};
