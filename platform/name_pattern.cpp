// Names and paths: shell patterns, a path within a directory, the current
// directory's whole path.
#include <errno.h>

#include <cstring>

#include "platform/platform_shared.h"

// ---------------------------------------------------------------------------
// Names and paths.

namespace {

unsigned char Folded(unsigned char c, bool foldCase) {
  return foldCase && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool InRange(unsigned char c, unsigned char low, unsigned char high, bool foldCase) {
  if (low <= c && c <= high) return true;
  if (!foldCase) return false;
  unsigned char other = c;
  if (c >= 'a' && c <= 'z') other = static_cast<unsigned char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') other = static_cast<unsigned char>(c - 'A' + 'a');
  return low <= other && other <= high;
}

// Takes the next byte of a set (a backslash takes the byte after it as it
// is) and moves *p past it.
unsigned char SetByte(const char** p) {
  if (**p == '\\' && (*p)[1] != '\0') ++*p;
  return static_cast<unsigned char>(*(*p)++);
}

// Matches c against the set that starts at p, just after its "[". Returns
// where the pattern goes on after the closing "]" and stores in *matched
// whether c is in the set; nullptr when the set never closes (the "[" is
// then an ordinary byte).
const char* MatchSet(const char* p, unsigned char c, bool foldCase, bool* matched) {
  bool negated = false;
  if (*p == '!' || *p == '^') {
    negated = true;
    ++p;
  }
  bool found = false;
  for (bool first = true; *p != '\0' && (first || *p != ']'); first = false) {
    const unsigned char low = SetByte(&p);
    unsigned char high = low;
    if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
      ++p;
      high = SetByte(&p);
    }
    if (InRange(c, low, high, foldCase)) found = true;
  }
  if (*p != ']') return nullptr;
  *matched = found != negated;
  return p + 1;
}

}  // namespace

bool MatchShellPattern(const char* pattern, const char* name, bool foldCase) {
  const char* p = pattern;
  const char* n = name;
  // Where the last "*" met resumes: after it in the pattern, and the byte of
  // the name it would swallow next.
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*n != '\0') {
    const unsigned char c = static_cast<unsigned char>(*n);
    if (*p == '*') {
      starPattern = ++p;
      starName = n;
      continue;
    }
    const char* next = nullptr;  // the pattern after the part that takes c
    if (*p == '?') {
      next = p + 1;
    } else if (*p == '[') {
      bool matched = false;
      const char* after = MatchSet(p + 1, c, foldCase, &matched);
      if (after == nullptr) {
        if (c == '[') next = p + 1;
      } else if (matched) {
        next = after;
      }
    } else if (*p != '\0') {
      const char* literal = p[0] == '\\' && p[1] != '\0' ? p + 1 : p;
      if (Folded(static_cast<unsigned char>(*literal), foldCase) == Folded(c, foldCase)) {
        next = literal + 1;
      }
    }
    if (next != nullptr) {
      p = next;
      ++n;
    } else if (starPattern != nullptr) {
      p = starPattern;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

bool PathWithinDir(const std::string& path, const std::string& dir, bool foldCase) {
  if (dir.empty() || path.size() < dir.size()) return false;
  for (size_t i = 0; i < dir.size(); ++i) {
    if (Folded(static_cast<unsigned char>(path[i]), foldCase) !=
        Folded(static_cast<unsigned char>(dir[i]), foldCase)) {
      return false;
    }
  }
  // A root ("/", "C:\\") ends in its separator already.
  if (dir.back() == kPathSeparator) return true;
  return path.size() == dir.size() || path[dir.size()] == kPathSeparator;
}

bool CurrentDirGrowing(std::string* path, size_t first, size_t most,
                       char* (*getcwd)(char* buffer, size_t size)) {
  size_t size = first;
  for (;;) {
    char* buffer = static_cast<char*>(malloc(size));
    if (!buffer) return false;
    if (getcwd(buffer, size)) {
      path->assign(buffer);
      free(buffer);
      return true;
    }
    int error = errno;
    free(buffer);
    if (error != ERANGE || size >= most) return false;
    size *= 2;
  }
}
