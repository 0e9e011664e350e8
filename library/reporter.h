// Where the warnings of a run go. The run owns one reporter and hands it to
// every stage that warns (the walk, the checked file reader's callers, the
// search, the delete list, the reclaim); the stage that decides a warning
// is due shows it, through the reporter, never its callee on its behalf.
#pragma once

#include <string>
#include <vector>

#include "library/output.h"

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Shows one warning: "Warning: ", text, a line feed. text is shown as
  // given: a path in it has its control bytes escaped already.
  virtual void Warn(const std::string& text) = 0;
};

// The console, through Out: what a run uses.
class ConsoleReporter : public Reporter {
 public:
  void Warn(const std::string& text) override { Out << "Warning: " << text.c_str() << "\n"; }
};

// Keeps every warning in memory, in order, for tests.
class CapturingReporter : public Reporter {
 public:
  void Warn(const std::string& text) override { Warnings.push_back(text); }
  std::vector<std::string> Warnings;
};
