#include "library/output.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/platform.h"

TLogOutput Out;
TConsoleOutput Console;
TStdOutput StdOut;

const char kLogAttachedTwice[] = "Log file already opened in TLogOutput::AppendFile().\n";

namespace {

// Formats value in decimal into buffer (at least 24 bytes); returns buffer.
char* FormatUnsigned(unsigned long long value, bool negative, char* buffer) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char* p = buffer;
  if (negative) *p++ = '-';
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
  return buffer;
}

char* FormatSigned(long long value, char* buffer) {
  // The magnitude is taken in unsigned arithmetic so the most negative value
  // formats too.
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  return FormatUnsigned(magnitude, value < 0, buffer);
}

// The line of the one console that every stream writes to: where its
// cursor stands, and the progress line shown on it. Process-wide, as the
// console is.
class ConsoleLine {
 public:
  // One character to the console, LF as CR LF, the progress line cleared
  // first.
  void Put(char c) {
    ClearProgress();
    if (c == '\n') {
      ConsoleWrite("\r\n", 2);
    } else {
      ConsoleWrite(&c, 1);
    }
    LineStart = c == '\n';
  }
  // The cursor stands where a line begins: nothing was written yet, or a
  // line end last.
  bool AtLineStart() const { return LineStart; }
  // Shows line (no line end) over the progress line shown before, padded
  // with spaces over its longer text, the cursor back at the line's start.
  void ShowProgress(std::string line) {
    const size_t width = line.size();
    if (width < ProgressWidth) line.append(ProgressWidth - width, ' ');
    line += '\r';
    ConsoleWrite(line.data(), line.size());
    ProgressWidth = width;
  }
  void ClearProgress() {
    if (ProgressWidth == 0) return;
    std::string blank(ProgressWidth, ' ');
    blank += '\r';
    ProgressWidth = 0;
    ConsoleWrite(blank.data(), blank.size());
  }

 private:
  // The width of the progress line; 0 when none is shown.
  size_t ProgressWidth = 0;
  bool LineStart = true;
};

ConsoleLine TheConsoleLine;

void ConsoleChar(char c) { TheConsoleLine.Put(c); }

}  // namespace

// --- TOutput -----------------------------------------------------------------

TOutput& TOutput::operator<<(long value) {
  char buffer[24];
  return *this << static_cast<const char*>(FormatSigned(value, buffer));
}

TOutput& TOutput::operator<<(int value) {
  char buffer[24];
  return *this << static_cast<const char*>(FormatSigned(value, buffer));
}

TOutput& TOutput::operator<<(unsigned long value) {
  char buffer[24];
  return *this << static_cast<const char*>(FormatUnsigned(value, false, buffer));
}

TOutput& TOutput::operator<<(unsigned long long value) {
  char buffer[24];
  return *this << static_cast<const char*>(FormatUnsigned(value, false, buffer));
}

// --- TStdOutput --------------------------------------------------------------

TOutput& TStdOutput::operator<<(const char* text) {
  StdOutWrite(text, strlen(text));
  return *this;
}

TOutput& TStdOutput::operator<<(char c) {
  StdOutPutChar(c);
  return *this;
}

// --- TConsoleOutput ----------------------------------------------------------

void TConsoleOutput::WriteConsole(char c) {
  if (Quiet == 0) ConsoleChar(c);
}

TOutput& TConsoleOutput::operator<<(const char* text) {
  if (Quiet == 0) {
    // Through the virtual character insertion, so a derived stream sees
    // every character.
    for (const char* p = text; *p != '\0'; ++p) *this << *p;
  }
  return *this;
}

TOutput& TConsoleOutput::operator<<(char c) {
  WriteConsole(c);
  return *this;
}

TOutput& TConsoleOutput::PutPaged(const char* text) {
  unsigned lineCount = 1;
  bool paused = false;
  for (const char* p = text; *p != '\0'; ++p) {
    *this << *p;
    if (Quiet == 0 && *p == '\n') {
      if (lineCount % static_cast<unsigned>(kScreenRows - 2) == 0) {
        WaitKey();
        paused = true;
      } else {
        paused = false;
      }
      ++lineCount;
    }
  }
  if (!paused) WaitKey();
  return *this;
}

// --- TLogOutput --------------------------------------------------------------

TLogOutput::~TLogOutput() { (void)Close(); }

void TLogOutput::WriteLog(const char* data, size_t size) {
  if (!LogHandle || size == 0 || !LogFailure.ok()) return;
  // Whole lines go out, each run of them in one write; the rest waits for
  // its line end (or the close).
  const char* lastLf = nullptr;
  for (const char* p = data + size; p != data; --p) {
    if (p[-1] == '\n') {
      lastLf = p - 1;
      break;
    }
  }
  if (lastLf == nullptr) {
    PendingLine.append(data, size);
    return;
  }
  PendingLine.append(data, static_cast<size_t>(lastLf + 1 - data));
  WritePending();
  PendingLine.assign(lastLf + 1, static_cast<size_t>(data + size - lastLf - 1));
}

void TLogOutput::WritePending() {
  if (PendingLine.empty() || !LogFailure.ok()) return;
  // Where standard output is the console's terminal too, the log's lines
  // come in their place among the console's, never inside the progress line.
  if (LogIsStdOut) {
    ClearProgress();
    ConsoleFlush();
  }
  const Result<uint64_t> before = ThePlatform->EndOffset(LogHandle);
  Status written = ThePlatform->Write(LogHandle, PendingLine.data(), PendingLine.size());
  if (!written.ok()) {
    LogFailure = std::move(written);
    // What the write may have put there: its bytes, each LF as CR LF.
    uint64_t own = PendingLine.size();
    for (char c : PendingLine) own += c == '\n' ? 1 : 0;
    const Result<uint64_t> after = ThePlatform->EndOffset(LogHandle);
    if (before.ok() && after.ok() && *after > *before && *after - *before <= own)
      (void)ThePlatform->Truncate(LogHandle, *before);
  }
  PendingLine.clear();
}

TOutput& TLogOutput::operator<<(const char* text) { return ShowAndLog(text, text); }

TOutput& TLogOutput::ShowAndLog(const char* shown, const char* logged) {
  if (Quiet == 0 && !LogIsStdOut) {
    for (const char* p = shown; *p != '\0'; ++p) ConsoleChar(*p);
  }
  WriteLog(logged, strlen(logged));
  return *this;
}

TOutput& TLogOutput::operator<<(char c) {
  if (!LogIsStdOut) WriteConsole(c);
  WriteLog(&c, 1);
  return *this;
}

Status TLogOutput::AppendFile(const char* path) {
  if (LogHandle) return Status::Error(StatusKind::kExists, kLogAttachedTwice);
  if (ThePlatform == nullptr) return Status::Error(StatusKind::kFailed, path);
  Result<FileHandle> opened = ThePlatform->OpenAppendText(path);
  if (!opened.ok()) return Status::Error(StatusKind::kFailed, opened.status().message());
  LogHandle = opened.Take();
  LogIsStdOut = StdOutIsFileOf(LogHandle.Number());
  LogFailure = Status::Ok();
  PendingLine.clear();
  return Status::Ok();
}

Status TLogOutput::Close() {
  if (!LogHandle) return Status::Ok();
  WritePending();
  PendingLine.clear();
  Status closed = LogHandle.Close();
  LogIsStdOut = false;
  Status failure = std::move(LogFailure);
  LogFailure = Status::Ok();
  return failure.ok() ? closed : failure;
}

// --- Pager and spinner -------------------------------------------------------

int WaitKey() {
  // "Press any key to continue..." in Russian, code page 866, then CR.
  static const char kPrompt[] =
      "\x8d\xa0\xa6\xac\xa8\xe2\xa5 \xab\xee\xa1\xe3\xee \xaa\xab\xa0\xa2\xa8\xe8\xe3 "
      "\xa4\xab\xef \xaf\xe0\xae\xa4\xae\xab\xa6\xa5\xad\xa8\xef...\r";
  static const char kBlank[] = "                                        \r";
  Console << kPrompt;
  int c = StdInGetChar();
  Console << kBlank;
  return c;
}

namespace {

const char kSpinnerFrames[] = "|/-\\";

// The spinner's next frame; *index counts the frames shown, round by round.
char TurnSpinner(int* index) {
  if (*index == 4) *index = 0;
  return kSpinnerFrames[(*index)++];
}

}  // namespace

void TConsoleOutput::ShowSpinner() {
  char frame[2] = {TurnSpinner(&SpinnerIndex), '\r'};
  // Without a terminal the console is a file or a pipe: no frames there.
  if (ConsoleIsTerminal()) ConsoleWrite(frame, 2);
}

void ShowSpinner() { Console.ShowSpinner(); }

void ShowProgress(const char* text, bool turn) {
  // Without a terminal the console is a file or a pipe: no line there.
  if (!TheConsoleLine.AtLineStart() || !ConsoleIsTerminal()) {
    if (turn) ShowSpinner();
    return;
  }
  int& index = Console.SpinnerIndex;
  // The next frame when the spinner turns, else the one shown last.
  const char frame = turn ? TurnSpinner(&index) : kSpinnerFrames[(index == 0 ? 0 : index - 1) % 4];
  std::string line(1, frame);
  line += ' ';
  line += text;
  TheConsoleLine.ShowProgress(std::move(line));
}

void ClearProgress() { TheConsoleLine.ClearProgress(); }
