// The console output buffer and standard output, shared by the platforms:
// the buffer is the one terminal's, flushed before every key poll and
// before anything goes to standard output.
#include <cstdio>
#include <cstring>

#include "platform/platform_shared.h"

namespace {

char ConsoleBuffer[8192];
size_t ConsoleUsed = 0;
bool ConsoleDirect = false;  // after the exit-time flush: no more buffering
bool AtExitRegistered = false;
bool StdOutPrepared = false;
bool ConsoleLost = false;  // a write to the console device failed

void WriteDevice(const char* data, size_t size) {
  if (!WriteConsoleDevice(data, size)) ConsoleLost = true;
}

void PrepareStdOutOnce() {
  if (StdOutPrepared) return;
  StdOutPrepared = true;
  PrepareStdOut();
}

}  // namespace

// ---------------------------------------------------------------------------
// Console output.

void ConsoleFlush() {
  if (ConsoleUsed == 0) return;
  // Keep the order of bytes when standard output is on the same device.
  if (StdOutSharesConsole()) fflush(stdout);
  WriteDevice(ConsoleBuffer, ConsoleUsed);
  ConsoleUsed = 0;
}

void ConsoleBufferWrite(const char* data, size_t size) {
  if (ConsoleDirect) {
    WriteDevice(data, size);
    return;
  }
  while (size > 0) {
    size_t room = sizeof ConsoleBuffer - ConsoleUsed;
    size_t n = size < room ? size : room;
    memcpy(ConsoleBuffer + ConsoleUsed, data, n);
    ConsoleUsed += n;
    data += n;
    size -= n;
    if (ConsoleUsed == sizeof ConsoleBuffer) ConsoleFlush();
  }
}

bool ConsoleWriteFailed() {
  ConsoleFlush();
  return ConsoleLost;
}

void ConsoleBufferEnd() {
  ConsoleFlush();
  ConsoleDirect = true;
}

void RegisterAtExitOnce(void (*atExit)()) {
  if (AtExitRegistered) return;
  AtExitRegistered = true;
  atexit(atExit);
}

// ---------------------------------------------------------------------------
// Standard output.

void StdOutWrite(const char* data, size_t size) {
  ConsoleFlush();
  PrepareStdOutOnce();
  const char* end = data + size;
  while (data < end) {
    const char* lf = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
    if (!lf) {
      StdOutBytes(data, static_cast<size_t>(end - data));
      break;
    }
    StdOutBytes(data, static_cast<size_t>(lf - data));
    StdOutBytes("\r\n", 2);
    data = lf + 1;
  }
}

void StdOutPutChar(char c) {
  ConsoleFlush();
  PrepareStdOutOnce();
  if (c == '\n') {
    StdOutBytes("\r\n", 2);
  } else {
    StdOutBytes(&c, 1);
  }
}

void StdOutFlush() {
  ConsoleFlush();
  fflush(stdout);
}
