// Writes and reads of file handles: text mode, partial writes and reads.
#include <errno.h>

#include "platform/platform_shared.h"

int WriteHandle(int handle, bool text, const void* data, size_t size) {
  if (handle < 0) {
    errno = EBADF;
    return -1;
  }
  const char* p = static_cast<const char*>(data);
  if (!text) return WriteAll(handle, p, size) ? 0 : -1;
  // Each text write is one file write as far as possible: the bytes go out
  // through a buffer, so appends of one call stay together.
  char chunk[8192];
  size_t used = 0;
  for (size_t i = 0; i < size; ++i) {
    if (used + 2 > sizeof chunk) {
      if (!WriteAll(handle, chunk, used)) return -1;
      used = 0;
    }
    if (p[i] == '\n') chunk[used++] = '\r';
    chunk[used++] = p[i];
  }
  return used == 0 || WriteAll(handle, chunk, used) ? 0 : -1;
}

long long ReadHandle(int handle, void* buffer, size_t size) {
  return ReadFully(buffer, size, [handle](char* at, size_t count, size_t) {
    return ReadSome(handle, at, count);
  });
}
