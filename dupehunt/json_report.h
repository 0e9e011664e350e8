// The JSON report (/J=): what a run found and how it ended, for programs.
// One more sink of the run's groups beside the delete list and the reclaim;
// written new beside its name (NewFile) and given it when the run ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dupehunt/file_reader.h"
#include "dupehunt/new_file.h"
#include "dupehunt/reclaim.h"
#include "dupehunt/search.h"
#include "library/reporter.h"
#include "platform/status.h"

class Platform;

// A name or other bytes as JSON: a string when they are valid UTF-8, else
// {"base64": the bytes in base64}, so that the exact bytes come back.
std::string JsonBytes(const std::string& bytes);

class JsonReport : public GroupSink, public FateSink {
 public:
  explicit JsonReport(Platform& platform) : File(platform) {}
  JsonReport(const JsonReport&) = delete;
  JsonReport& operator=(const JsonReport&) = delete;

  // Begins the report's file under a temporary name beside name, as the
  // delete list is begun (NewFile::Begin): kExists, kFailed.
  Status Begin(const char* name);
  bool Begun() const { return File.Begun(); }
  const std::string& Name() const { return File.Name(); }
  // Writes the head: the program and version, when the run started, the
  // start paths and the options, each as given on the command line.
  void Start(const char* version, const std::vector<std::string>& startPaths,
             const std::vector<std::string>& options);
  // Each group of the run, in log order.
  void TakeGroup(const std::vector<RecordedFile>& group) override;
  void TakeSummary(const SearchSummary& summary) override;
  // What the list or the reclaim decided about a file, once every group is
  // written.
  void TakeFate(const RecordedFile& file, Fate fate, const std::string& why) override;
  // A warning as the console shows it.
  void TakeWarning(const std::string& text);
  // What the delete list holds, once it has its name.
  void TakeList(const std::string& wholeName, uint64_t names, uint64_t bytes);
  // What the reclaim did, once it ran.
  void TakeReclaim(const char* mode, const ReclaimCounts& counts);
  // Ends the report with how the run ended ("completed", "aborted",
  // "stopped" or "fatal"), the exit code and when, and gives the file its
  // name. kFailed when it could not be written whole (nothing has the
  // name then).
  Status Finish(const char* outcome, int exitCode);
  // No report: the temporary file goes.
  void Discard() { File.Discard(); }

 private:
  NewFile File;
  void EndGroups();

  bool FirstGroup = true;
  bool GroupsEnded = false;
  bool FirstFate = true;
  bool Summarised = false;
  SearchSummary Summary;
  std::vector<std::string> Warnings;
  bool Listed = false;
  std::string ListName;
  uint64_t ListNames = 0;
  uint64_t ListBytes = 0;
  std::string Reclaimed;  // the reclaim's object, or "" when none ran
};

// Shows each warning through next and also hands it to report, when it is
// begun.
class ReportedWarnings : public Reporter {
 public:
  ReportedWarnings(Reporter* next, JsonReport* report) : Next(next), Report(report) {}
  void Warn(const std::string& text) override {
    Next->Warn(text);
    Report->TakeWarning(text);
  }

 private:
  Reporter* const Next;
  JsonReport* const Report;
};
