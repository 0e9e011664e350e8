// Text and names, the same for every file: what a terminal may be shown,
// shell patterns and whole paths. Free functions: they reach no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Separator used in composed paths and by GetFileDir: '/' on POSIX, '\\' on Win32.
extern const char kPathSeparator;
// The longest path, in bytes with its NUL, that the platform accepts
// (PATH_MAX on POSIX, 260 on Win32).
extern const size_t kLongestPath;
// Whether a file name can hold byte 26 (Ctrl-Z), which ends a delete list:
// true on POSIX, false on Win32.
extern const bool kNamesMayHoldCtrlZ;
// The seconds from the epoch of FileTimes to 1970-01-01 UTC: 0 on POSIX,
// 11644473600 on Win32 (whose times count from 1601).
extern const int64_t kSecondsBefore1970;

// ---------------------------------------------------------------------------
// Text shown to the user.

// True for a control byte: 1 to 31, or 127.
bool IsControlByte(unsigned char c);
// True when the first size bytes of text hold a control byte.
bool HoldsControlByte(const char* text, size_t size);
// text as a terminal may be given it: unchanged when it holds nothing that
// a terminal would take as a command. Else every such byte is written as an
// escape that shows it, and every backslash of text is doubled, so that an
// escape never reads as part of the name. Escaped: every control byte, a
// C1 control byte (0x80..0x9F) that is no part of a well-formed UTF-8
// sequence, and the two bytes of U+0080..U+009F in UTF-8 (C2 80..C2 9F);
// \t \n \v \f \r as such, every other byte as \x and two upper-case hex
// digits (ESC is \x1B, U+009B is \xC2\x9B). Every other byte is kept.
std::string ShowableText(const char* text);

// ---------------------------------------------------------------------------
// Names and paths.

// True when name, one name without a separator, matches the shell pattern:
// "*" any run of bytes, "?" any one byte, "[...]" one byte of a set (ranges
// such as "a-z"; "!" or "^" first negates it); a backslash takes the byte
// after it as it is. A leading dot needs no explicit match. fnmatch on POSIX, exact
// bytes; on Win32 without regard to case (ASCII letters).
bool NameMatchesPattern(const char* pattern, const char* name);
// True when path is dir or lies below it (dir, a separator, more). Both are
// whole paths as GetCurrentDir spells them; on Win32 case is ignored.
bool PathWithin(const std::string& path, const std::string& dir);
