// The stream of a run's decisions and the outputs that take it. The run
// tells one list of sinks (DecisionSinks) each event as it happens: the run
// begins, the search begins its log, a group begins with its first file, a
// file of it, the group ends, the summary, what the list and the reclaim
// did, a warning, the run ends. The decide step (GroupDecider, decide.h)
// takes each whole group and tells the outputs the group decided: the copy
// kept, each file's fate and why, file by file. The text log, the delete
// list (or the reclaim) and the JSON report are sinks side by side; each
// takes the events it wants, and none tells the stream anything back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library/reporter.h"
#include "platform/platform.h"
#include "platform/status.h"

struct ReclaimCounts;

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

// What became of a file of a group.
enum class Fate { kKept, kListed, kReplaced, kLeft };

// When a decided file's fate is told: never (nothing acts on the group, or
// the delete list leaves a kept copy without a look), with its group (the
// decide step knew it), or at the run's end (the delete list's last look,
// the reclaim), as a FileFate event.
enum class FateTold { kNever, kNow, kAtEnd };

// A group as the decide step hands it to the outputs, before its files.
struct DecidedGroup {
  uint64_t size = 0;  // of each of its files
  const RecordedFile* first = nullptr;
  // The copy the end looks at first (the delete list) or replaces the
  // copies by (the reclaim); nullptr when the end does nothing with the
  // group.
  const RecordedFile* keeper = nullptr;
  // The group crosses a view's boundary: nothing of it is listed or
  // reclaimed.
  bool heldAtView = false;
};

// A file of a decided group, in log order.
struct DecidedFile {
  const RecordedFile* file = nullptr;
  bool kept = false;        // the keep rule (/K=, /O=) keeps it
  const char* keptBy = "";  // kept only: "below /K=", or the order's measure
  bool keeper = false;      // the group's keeper (DecidedGroup::keeper)
  FateTold told = FateTold::kNever;
  // Told now: the fate. At the end: what the end is to do (kKept: a copy
  // kept, looked at once more; kListed, kReplaced: a copy to list or to
  // replace); the end tells what came of it.
  Fate fate = Fate::kKept;
  std::string why;  // told now: the rule that kept it, or why it was left; may be empty
};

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
  // A group decided whole (GroupDecider): its head, each file in log
  // order, its end. A group cut short is never decided.
  virtual void DecidedGroupBegins(const DecidedGroup& /*group*/) {}
  virtual void FileDecided(const DecidedFile& /*file*/) {}
  virtual void DecidedGroupEnds() {}
  // The search is complete: its summary. A search cut short has none.
  virtual void Summary(const SearchSummary& /*summary*/) {}
  // What the end made of a file whose fate was to be told there
  // (FateTold::kAtEnd): the delete list's last look, the reclaim's
  // outcome; and why (the rule that kept it, or the reason it was left as
  // it was; may be empty). Told after the groups.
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
  void DecidedGroupBegins(const DecidedGroup& group) override {
    for (DecisionSink* sink : Sinks) sink->DecidedGroupBegins(group);
  }
  void FileDecided(const DecidedFile& file) override {
    for (DecisionSink* sink : Sinks) sink->FileDecided(file);
  }
  void DecidedGroupEnds() override {
    for (DecisionSink* sink : Sinks) sink->DecidedGroupEnds();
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
  // The sink that writes it: of the run's stream, and of the decided
  // groups.
  virtual DecisionSink* Sink() = 0;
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
