// The JSON report (/J=): what a run found and how it ended, for programs.
// One sink of the run's stream of decisions beside the text log, the delete
// list and the reclaim; written new beside its name (NewFile) and given it
// when the run ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dupehunt/decide/decisions.h"
#include "dupehunt/outputs/new_file.h"
#include "dupehunt/outputs/reclaim.h"
#include "platform/status.h"

class Platform;

// A name or other bytes as JSON: a string when they are valid UTF-8, else
// {"base64": the bytes in base64}, so that the exact bytes come back.
std::string JsonBytes(const std::string& bytes);

class JsonReport : public DecisionSink, public OutputFile {
 public:
  explicit JsonReport(Platform& platform) : File(platform) {}
  JsonReport(const JsonReport&) = delete;
  JsonReport& operator=(const JsonReport&) = delete;

  // Begins the report's file under a temporary name beside name, as the
  // delete list is begun (NewFile::Begin): kExists, kFailed.
  Status Begin(const char* name) override;
  DecisionSink* Sink() override { return this; }
  bool Begun() const { return File.Begun(); }
  const std::string& Name() const { return File.Name(); }

  // The events of the run, once it is begun. The head: the program and
  // version, when the run started, the start paths and the options, each
  // as given on the command line.
  void RunBegins(const char* version, const std::vector<std::string>& startPaths,
                 const std::vector<std::string>& options) override;
  // Each group of the run as it is decided, in log order, each file with
  // whether it is a copy kept and what kept it, and its fate when that was
  // decided with the group; written as it comes.
  void DecidedGroupBegins(const DecidedGroup& group) override;
  void FileDecided(const DecidedFile& file) override;
  void DecidedGroupEnds() override;
  void Summary(const SearchSummary& summary) override;
  // A fate the end told, written after the groups.
  void FileFate(const RecordedFile& file, Fate fate, const std::string& why) override;
  void Warning(const std::string& text) override;
  // Why the run stopped: its "message" (null when it did not stop).
  void Stopped(const std::string& message) override;
  void ListWritten(const std::string& wholeName, uint64_t names, uint64_t bytes) override;
  void Reclaimed(const char* mode, const ReclaimCounts& counts) override;
  // Ends the report with how the run ended, the exit code and when, and
  // gives the file its name; false (with a warning) when it could not be
  // written whole: nothing has the name then.
  bool RunEnds(const char* outcome, int exitCode, Reporter* warnings) override;

 private:
  NewFile File;
  // The groups are over: the fates the end tells follow.
  void EndGroups();

  uint64_t Groups = 0;  // begun: the last group's id
  bool FirstGroup = true;
  bool FirstFile = true;  // of the group being written
  bool GroupsEnded = false;
  bool FirstFate = true;
  bool Summarised = false;
  SearchSummary Figures;
  std::vector<std::string> Warnings;
  std::string Message;  // why the run stopped; "" when it did not
  bool Listed = false;
  std::string ListName;
  uint64_t ListNames = 0;
  uint64_t ListBytes = 0;
  std::string ReclaimDone;  // the reclaim's object, or "" when none ran
};

// A JSON report for the table of options; nullptr when memory is short.
std::unique_ptr<OutputFile> NewJsonReport(Platform& platform);
