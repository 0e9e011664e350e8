// The text log: the search's groups and summary as the terminal shows them
// and the /L= file keeps them, written to DupLog as each event comes.
#pragma once

#include "dupehunt/decide/decisions.h"

// Each file's path line as its group goes (the exact bytes to the log, the
// path as the terminal may show it to the console), a line of one blank
// before each group, and the summary once the search is complete.
class TextLog : public DecisionSink {
 public:
  void SearchBegins() override;
  void GroupBegins(const RecordedFile& first) override;
  void GroupFile(const RecordedFile& file) override;
  void Summary(const SearchSummary& summary) override;

 private:
  std::string Line;  // the path line being written
};
