// Text shown to the user: control bytes escaped so that a terminal takes
// nothing of a name as a command.
#include <cstring>

#include "platform/platform_shared.h"

// ---------------------------------------------------------------------------
// Text shown to the user.

bool IsControlByte(unsigned char c) { return (c >= 1 && c <= 31) || c == 127; }

bool HoldsControlByte(const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (IsControlByte(static_cast<unsigned char>(text[i]))) return true;
  return false;
}

namespace {

bool IsContinuationByte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the well-formed UTF-8 sequence of two to four bytes at p,
// or 0 when the bytes there are none (an overlong form, a surrogate, past
// U+10FFFF, cut short by the NUL). p[0] is 0x80 or above.
size_t Utf8SequenceAt(const unsigned char* p) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return IsContinuationByte(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && IsContinuationByte(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && IsContinuationByte(p[2]) && IsContinuationByte(p[3]) ? 4
                                                                                               : 0;
  }
  return 0;
}

// The bytes at p that the terminal takes as one unit: a byte, or a UTF-8
// sequence. Returns their count; *escaped tells whether they must be shown
// as escapes: a control byte, a raw C1 byte (0x80..0x9F) outside UTF-8, or
// U+0080..U+009F in UTF-8.
size_t ShownUnitAt(const unsigned char* p, bool* escaped) {
  if (p[0] < 0x80) {
    *escaped = IsControlByte(p[0]);
    return 1;
  }
  const size_t length = Utf8SequenceAt(p);
  if (length == 0) {
    *escaped = p[0] <= 0x9F;
    return 1;
  }
  *escaped = p[0] == 0xC2 && p[1] <= 0x9F;
  return length;
}

}  // namespace

std::string ShowableText(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned char* const start = reinterpret_cast<const unsigned char*>(text);
  bool anyEscape = false;
  for (const unsigned char* p = start; *p != '\0' && !anyEscape;) p += ShownUnitAt(p, &anyEscape);
  if (!anyEscape) return text;
  std::string shown;
  for (const unsigned char* p = start; *p != '\0';) {
    bool escaped;
    const size_t length = ShownUnitAt(p, &escaped);
    for (const unsigned char* end = p + length; p != end; ++p) {
      const unsigned char c = *p;
      if (!escaped) {
        // A backslash of the name is doubled, so that it never reads as
        // the start of an escape.
        if (c == '\\') shown.push_back('\\');
        shown.push_back(static_cast<char>(c));
      } else if (c >= '\t' && c <= '\r') {
        shown.push_back('\\');
        shown.push_back("tnvfr"[c - '\t']);  // \t \n \v \f \r
      } else {
        shown.push_back('\\');
        shown.push_back('x');
        shown.push_back(kHex[c >> 4]);
        shown.push_back(kHex[c & 15]);
      }
    }
  }
  return shown;
}
