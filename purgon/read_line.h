// Reading a delete list: the list read whole into memory, text-mode
// translation of its raw bytes and the line reader that cuts it into names.
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "platform/status.h"
#include "platform/text.h"

// A source of raw bytes, as ListGetByte gives them: the next byte as 0..255,
// kListEnd at the end of the input, kListFailed when a read failed.
typedef int (*TByteSource)(void* context);

// The raw bytes of a delete list, read whole before any line of it is used:
// a list that cannot be read to its end, or that is not a list at all, is
// known before anything is deleted.
class ListBytes {
 public:
  ListBytes() = default;
  ~ListBytes();
  ListBytes(const ListBytes&) = delete;
  ListBytes& operator=(const ListBytes&) = delete;

  // Reads source to its end, or up to and including its first Ctrl-Z
  // (byte 26), after which nothing is part of the list and nothing more is
  // read. At most limit bytes are held. Ok once every byte of the list is
  // in; else kFailed when a read failed, kFull when the list goes on past
  // the limit, kNoMemory when there is no memory to hold it, and no bytes
  // are held.
  Status Read(TByteSource source, void* context, size_t limit);
  // The same for the list behind a handle from Platform::OpenList, which
  // stays the caller's to close; a failed read's message is the reason the
  // list gives (Platform::ListFailure).
  Status ReadList(Platform& platform, FileHandle& list, size_t limit);

  const unsigned char* data() const { return Data; }
  size_t size() const { return Size; }

 private:
  void Release();

  unsigned char* Data = nullptr;
  size_t Size = 0;
};

// Text-mode view of a byte source, as the list is read on every platform:
// CR LF is delivered as one LF, any other CR is delivered unchanged, byte 26
// (Ctrl-Z) ends the input for good (neither it nor anything after it is ever
// delivered), and every other byte, NUL included, is delivered unchanged.
class TextReader {
 public:
  TextReader(TByteSource source, void* context);
  // Reads a list held in memory, which must outlive the reader.
  explicit TextReader(const ListBytes& list);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // The next byte in text mode as 0..255, or -1 at the end of the input or
  // when a read failed; once -1 has been returned, every later call returns
  // -1 too.
  int GetChar();
  // True once the input has ended at a Ctrl-Z rather than at the end of the
  // bytes.
  bool EndedAtEndOfText() const { return EndedByCtrlZ; }
  // True once the input has ended because a read failed.
  bool Failed() const { return ReadFailed; }

 private:
  static constexpr int kNoByte = -1000;
  static int MemorySource(void* context);

  TByteSource Source;
  void* Context;
  const unsigned char* Memory = nullptr;
  size_t MemorySize = 0;
  size_t MemoryNext = 0;
  int Ahead = kNoByte;  // what the source gave after a CR that was not followed by LF
  bool Ended = false;
  bool EndedByCtrlZ = false;
  bool ReadFailed = false;
};

// Why a line read by ReadLine names no file that may be deleted. Such a line
// is reported, never deleted.
enum : unsigned {
  // The line, without its trailing white space, does not fit in the buffer.
  // The buffer holds its first size - 1 bytes, untrimmed.
  kLineTooLong = 1,
  // The line holds a NUL byte. The buffer, read as a string, holds the text
  // before the first NUL, untrimmed.
  kLineHasNul = 2,
  // Only where file names can hold Ctrl-Z (kNamesMayHoldCtrlZ): a Ctrl-Z
  // ended the list after the line had begun, so the name may go on past it.
  // The buffer holds the line's bytes before the Ctrl-Z, untrimmed (at most
  // size - 1 of them).
  kLineCutByEndOfText = 4,
  // A read of the list failed after the line had begun: the rest of the
  // line is unknown. The buffer holds the bytes read, untrimmed.
  kLineCutByReadError = 8,
};

// True for the white space of a delete list: tab, LF, VT, FF, CR and blank.
// No byte from 128 to 255 is white space, whatever the locale.
bool IsListSpace(int c);

// Reads the next line of stream into buffer (size bytes, at least 1) and
// NUL-terminates it. A line ends at a LF, which is consumed and not stored,
// or at the end of the input. White space at the end of the line is removed;
// white space at its start is kept. A line longer than the buffer is read to
// its end all the same, so the next call starts on the next line.
// *faults receives kLineTooLong, kLineHasNul, kLineCutByEndOfText and
// kLineCutByReadError as they apply, else 0; a line with faults is never a
// usable name, even when the buffer is empty.
// Returns 0 when reading stopped at the end of the input or at a failed read
// (stream->Failed() tells which), 1 when it stopped at a LF (more may
// follow).
int ReadLine(TextReader* stream, char* buffer, size_t size, unsigned* faults);
