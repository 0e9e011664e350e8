// The text log: the search's groups and summary as the terminal shows them
// and the /L= file keeps them, written to DupLog as each event comes.
#pragma once

#include "dupehunt/decide/decisions.h"
#include "library/output.h"
#include "platform/platform.h"
#include "platform/status.h"

// The finder's report stream: the console, and the /L= log file while a
// text log has it attached. One for the process: the console is.
extern TLogOutput DupLog;

// Each file's path line as its group goes (the exact bytes to the log, the
// path as the terminal may show it to the console), a line of one blank
// before each group, and the summary once the search is complete. The log
// file it attaches to DupLog is its own: closed by Close, or at the latest
// with the text log, while the platform that opened it is still there.
class TextLog : public DecisionSink {
 public:
  TextLog() = default;
  TextLog(const TextLog&) = delete;
  TextLog& operator=(const TextLog&) = delete;
  ~TextLog() { (void)Close(); }

  // Attaches the log file name (appended to) to DupLog, opened through
  // platform: as TLogOutput::AppendFile tells (kExists: a file is attached
  // already).
  Status Attach(Platform& platform, const char* name);
  // The name of the file attached, or nullptr when none was.
  const char* FileName() const { return Name; }
  // Closes the file attached: ok when none is, or when it holds everything
  // the stream was given; else the first failure to write it.
  Status Close();

  void SearchBegins() override;
  void GroupBegins(const RecordedFile& first) override;
  void GroupFile(const RecordedFile& file) override;
  void Summary(const SearchSummary& summary) override;

 private:
  std::string Line;  // the path line being written
  const char* Name = nullptr;
  bool Attached = false;
};
