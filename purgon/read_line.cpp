// A delete list read whole, its text-mode reading and its line reader.
#include "purgon/read_line.h"

#include <cstdlib>

#include "platform/text.h"

namespace {

constexpr int kLineFeed = '\n';
constexpr int kCarriageReturn = '\r';
constexpr int kEndOfText = 26;  // Ctrl-Z
constexpr size_t kFirstRoom = 65536;

// A list being read and the platform that reads it.
struct ListOfPlatform {
  Platform& platform;
  FileHandle& list;
};

int ListSource(void* context) {
  ListOfPlatform* source = static_cast<ListOfPlatform*>(context);
  return source->platform.ListGetByte(source->list);
}

}  // namespace

ListBytes::~ListBytes() { Release(); }

void ListBytes::Release() {
  free(Data);
  Data = nullptr;
  Size = 0;
}

Status ListBytes::Read(TByteSource source, void* context, size_t limit) {
  Release();
  size_t room = 0;
  for (;;) {
    const int c = source(context);
    if (c == kListEnd) return Status::Ok();
    if (c < 0) {
      Release();
      return Status::Error(StatusKind::kFailed, "a read failed");
    }
    if (Size == limit) {
      Release();
      return Status::Error(StatusKind::kFull);
    }
    if (Size == room) {
      size_t grown = room == 0 ? kFirstRoom : room * 2;
      if (grown > limit || grown < room) grown = limit;
      unsigned char* more = static_cast<unsigned char*>(realloc(Data, grown));
      if (more == nullptr) {
        Release();
        return Status::Error(StatusKind::kNoMemory);
      }
      Data = more;
      room = grown;
    }
    Data[Size++] = static_cast<unsigned char>(c);
    if (c == kEndOfText) return Status::Ok();
  }
}

Status ListBytes::ReadList(Platform& platform, FileHandle& list, size_t limit) {
  ListOfPlatform source{platform, list};
  const Status read = Read(ListSource, &source, limit);
  if (!read.Is(StatusKind::kFailed)) return read;
  // The list says why its read failed; still a failed read, whatever the why.
  const Status why = platform.ListFailure(list);
  return Status::Error(StatusKind::kFailed, why.message(), why.systemError());
}

TextReader::TextReader(TByteSource source, void* context) : Source(source), Context(context) {}

TextReader::TextReader(const ListBytes& list)
    : Source(MemorySource), Context(this), Memory(list.data()), MemorySize(list.size()) {}

int TextReader::MemorySource(void* context) {
  TextReader* reader = static_cast<TextReader*>(context);
  if (reader->MemoryNext == reader->MemorySize) return kListEnd;
  return reader->Memory[reader->MemoryNext++];
}

int TextReader::GetChar() {
  if (Ended) return -1;
  int c = Ahead;
  if (c == kNoByte) {
    c = Source(Context);
  } else {
    Ahead = kNoByte;
  }
  if (c < 0 || c == kEndOfText) {
    Ended = true;
    EndedByCtrlZ = c == kEndOfText;
    ReadFailed = c != kListEnd && c != kEndOfText;
    return -1;
  }
  if (c == kCarriageReturn) {
    const int next = Source(Context);
    if (next == kLineFeed) return kLineFeed;
    Ahead = next;
  }
  return c;
}

bool IsListSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int ReadLine(TextReader* stream, char* buffer, size_t size, unsigned* faults) {
  const size_t limit = size - 1;
  size_t count = 0;
  bool begun = false;
  unsigned found = 0;
  int c;
  while ((c = stream->GetChar()) != kLineFeed && c != -1) {
    begun = true;
    if (count < limit) {
      if (c == 0) found |= kLineHasNul;
      buffer[count++] = static_cast<char>(c);
    } else if (!IsListSpace(c)) {
      // White space past the limit may still be trailing white space, which
      // is no part of the name; anything else makes the name too long.
      found |= kLineTooLong;
    }
  }
  buffer[count] = '\0';
  if (c == -1 && begun && kNamesMayHoldCtrlZ && stream->EndedAtEndOfText()) {
    found |= kLineCutByEndOfText;
  }
  if (stream->Failed()) found |= kLineCutByReadError;
  if (!(found & (kLineTooLong | kLineCutByEndOfText | kLineCutByReadError))) {
    // A stored NUL is not white space and stops the walk.
    while (count > 0 && IsListSpace(static_cast<unsigned char>(buffer[count - 1])))
      buffer[--count] = '\0';
  }
  *faults = found;
  return c == -1 ? 0 : 1;
}
