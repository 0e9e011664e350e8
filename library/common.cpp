#include "library/common.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "library/output.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

void PrintText(const char* text) {
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) StdOutPutChar(*p);
}

void PrintLine(const char* text) {
  if (text == nullptr) return;
  PrintText(text);
  size_t length = strlen(text);
  if (length == 0 || text[length - 1] != '\n') StdOutPutChar('\n');
}

namespace {

// Set by the first call of ExitProgram: a termination handler that calls it
// again is told apart and ended at once. The exit path's one writable state:
// the recursion it guards passes through no object it could live in.
bool InShutdown = false;

[[noreturn]] void EndProgram(const TTerminationHandler* handlers, int count, int code,
                             va_list texts) {
  if (InShutdown) {
    PrintText("Error in C:\\Quennel\\Trovak\\Library\\COMMON: ");
    PrintLine(
        "recursive shutdown (\"ExitProgram\").\n"
        "SHUTDOWN NOT COMPLETE - ABNORMAL PROGRAM TERMINATION");
    ProcessExit(-128);
  }
  InShutdown = true;
  // The report may reach the same terminal: no progress text stays in it.
  ClearProgress();

  constexpr int kMostHandlers = 16;
  if (count > kMostHandlers) count = kMostHandlers;
  const char* results[kMostHandlers] = {};
  bool anyText = false;
  for (int i = count - 1; i >= 0; --i) {
    results[i] = handlers[i]();
    if (results[i] != nullptr) anyText = true;
  }

  PrintLine("[EXECUTION ERROR]");
  for (const char* text = va_arg(texts, const char*); text != nullptr;
       text = va_arg(texts, const char*)) {
    PrintText(text);
  }

  if (anyText) {
    PrintLine("[PROGRAM TERMINATION LOG]");
    for (int i = count - 1; i >= 0; --i) PrintLine(results[i]);
  }
  ProcessExit(static_cast<signed char>(code));
}

}  // namespace

void ExitProgram(int code, ...) {
  va_list texts;
  va_start(texts, code);
  EndProgram(nullptr, 0, code, texts);
}

void ExitProgramWith(const TTerminationHandler* handlers, int count, int code, ...) {
  va_list texts;
  va_start(texts, code);
  EndProgram(handlers, count, code, texts);
}

namespace {

// Allocates the next `left` blocks of the list; on a failure releases, latest
// first, the blocks that it obtained and sets their destinations, as the
// failed one's, to nullptr.
bool AllocRest(int left, va_list* pairs) {
  if (left <= 0) return true;
  void** destination = va_arg(*pairs, void**);
  size_t size = va_arg(*pairs, size_t);
  *destination = malloc(size);
  if (*destination == nullptr) return false;
  if (AllocRest(left - 1, pairs)) return true;
  free(*destination);
  *destination = nullptr;
  return false;
}

}  // namespace

Status AllocBlocks(int count, ...) {
  va_list pairs;
  va_start(pairs, count);
  const bool all = AllocRest(count, &pairs);
  va_end(pairs);
  return all ? Status::Ok() : Status::Error(StatusKind::kNoMemory);
}

char* GetFileDir(const char* path, char* dest) {
  strcpy(dest, path);
  char* last = strrchr(dest, kPathSeparator);
  if (last != nullptr) {
    *last = '\0';
  } else {
    dest[0] = '\0';
  }
  return dest;
}

std::string BytesInUnits(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  const size_t units = sizeof(kUnits) / sizeof(kUnits[0]);
  size_t unit = 0;
  long double scaled = static_cast<long double>(bytes) / 1024;
  // In tenths, rounded half up; 1023.96 KiB reads as 1.0 MiB.
  while (unit + 1 < units && scaled * 10 + 0.5L >= 10240) {
    scaled /= 1024;
    ++unit;
  }
  const uint64_t tenths = static_cast<uint64_t>(scaled * 10 + 0.5L);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

std::string BytesForPeople(uint64_t bytes) {
  std::string text = std::to_string(bytes) + " bytes";
  return bytes < 1024 ? text : text + " (" + BytesInUnits(bytes) + ")";
}
