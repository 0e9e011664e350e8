// Output streams: chained insertions that go to the console device, to
// standard output, or to the console and an appended log file at once.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"
#include "platform/status.h"
#include "platform/text.h"

// The report and exit code of a program that attaches a second log file to a
// stream.
extern const char kLogAttachedTwice[];
constexpr int kExitLogAttachedTwice = 121;

class TOutput {
 public:
  // Numbers are written in signed (or unsigned) decimal through the
  // stream's own text insertion.
  virtual TOutput& operator<<(long value);
  virtual TOutput& operator<<(int value);
  virtual TOutput& operator<<(const char* text) = 0;
  virtual TOutput& operator<<(char c) = 0;
  TOutput& operator<<(unsigned long value);
  TOutput& operator<<(unsigned long long value);
  TOutput& operator<<(unsigned value) { return *this << static_cast<unsigned long>(value); }

 protected:
  ~TOutput() = default;
};

// Standard output, in text mode (LF as CR LF).
class TStdOutput : public TOutput {
 public:
  using TOutput::operator<<;
  TOutput& operator<<(const char* text) override;
  TOutput& operator<<(char c) override;
};

// The console device; LF goes out as CR LF. Quiet silences it.
class TConsoleOutput : public TOutput {
 public:
  using TOutput::operator<<;
  TOutput& operator<<(const char* text) override;
  TOutput& operator<<(char c) override;
  // Writes the text and waits for a key after every (kScreenRows - 2) line
  // ends, and once more after the text unless it has just paused.
  virtual TOutput& PutPaged(const char* text);
  // Advances the one-character spinner in the first column of the console.
  void ShowSpinner();

  int Quiet = 0;
  // The spinner's next frame (0 to 4, 4 being taken as 0).
  int SpinnerIndex = 0;

 protected:
  // One character to the console, LF as CR LF, unless Quiet.
  void WriteConsole(char c);
};

// The console, and the log file while one is attached (append, text mode).
class TLogOutput : public TConsoleOutput {
 public:
  using TOutput::operator<<;
  TLogOutput() = default;
  TLogOutput(const TLogOutput&) = delete;
  TLogOutput& operator=(const TLogOutput&) = delete;
  ~TLogOutput();

  TOutput& operator<<(const char* text) override;
  TOutput& operator<<(char c) override;
  // Writes shown to the console and logged to the log file, each as a text
  // insertion would: for a line whose exact bytes the log keeps while the
  // terminal is shown them escaped (ShowableText).
  TOutput& ShowAndLog(const char* shown, const char* logged);

  // Attaches the file at path. A file that is standard output itself
  // (/dev/stdout, or the file standard output was sent to) is not shown on
  // the console as well: on a terminal that would show the log twice, and
  // under a pager the console's copy would be drawn over the pager's
  // screen. kFailed when it cannot be opened (the
  // message says why, as the platform's open does); kExists
  // (with the report kLogAttachedTwice) when a file is attached already,
  // which is a fault of the program: its entry point ends it with
  // kExitLogAttachedTwice. The file is opened through the platform that
  // UsePlatform gave (kFailed without one).
  Status AppendFile(const char* path);
  // The platform through which AppendFile opens the file; the entry point
  // gives it before the first AppendFile.
  void UsePlatform(Platform& platform) { ThePlatform = &platform; }
  // Closes the attached file and hands over how writing it went: ok when no
  // file was attached, or every write to it and its close succeeded; else
  // the first failure (the file misses some of what the stream was given,
  // whole lines only when it is a regular file). The stream is then free
  // for another AppendFile.
  Status Close();

  FileHandle LogHandle;

 private:
  Platform* ThePlatform = nullptr;
  // Lines go to the file whole: what the stream is given is kept until its
  // line ends (or the file is closed), and every run of whole lines is one
  // write. After a failed write nothing more goes to the file, and the
  // file is cut back to its length before that write, so a log never ends
  // in half a line of its own; but only when what it grew by can be that
  // write's alone: what another writer appended meanwhile is never cut.
  void WriteLog(const char* data, size_t size);
  void WritePending();
  // The first write to the attached file that failed; ok while none has.
  Status LogFailure;
  // The attached file is standard output: the console shows nothing of it.
  bool LogIsStdOut = false;
  // The bytes given since the last line end written.
  std::string PendingLine;
};

// The stream for every message of the finder: console only.
extern TLogOutput Out;
// The stream through which the pager's prompt is shown and erased.
extern TConsoleOutput Console;
extern TStdOutput StdOut;
constexpr int kScreenRows = 25;

// Shows the pager's prompt, reads one character from standard input and
// erases the prompt. Returns the character (0..255) or -1 at end of input.
int WaitKey();
// Console.ShowSpinner(): the process's one spinner.
void ShowSpinner();
// The progress line: the spinner turned (when turn), or its frame shown
// again, then a space and text, padded with spaces over a longer text shown
// before, then a carriage return; only where a console line begins (else
// the spinner alone, as ShowSpinner). The next console output of any
// stream first clears the line (spaces and a carriage return), so the text
// never stands in another line, and never reaches a log or standard output.
void ShowProgress(const char* text, bool turn);
// Clears the progress line now, when one is shown.
void ClearProgress();
