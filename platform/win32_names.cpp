// Win32: names. UTF-8 inside the programs, UTF-16 for the system, the
// system's errors as errno, and paths too long for the plain form given the
// "\\?\" prefix.
#include <errno.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32_internal.h"

using namespace win32;

namespace {

// Paths this long or longer go to the system with the "\\?\" prefix, which
// lifts the classic limit (MAX_PATH, less room for a short name in a
// directory's path).
constexpr size_t kPlainPathLimit = MAX_PATH - 12;

const wchar_t kLongPrefix[] = L"\\\\?\\";
const wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";

bool StartsWith(const std::wstring& text, const wchar_t* start) {
  return text.compare(0, wcslen(start), start) == 0;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The whole path that the system makes of path ("." and ".." resolved,
// separators made "\"), or path itself when it cannot.
std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n == 0) break;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.assign(n, L'\0');
  }
  return path;
}

// The whole path that path, relative, names: taken from the current
// directory, from that of the drive it names ("C:x"), or from the root of
// the current drive ("\x"); path itself when the base cannot be read.
std::wstring MadeWhole(const std::wstring& path) {
  const bool drive = path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':';
  // Only "." or a drive goes through the system's own clean-up: a name such
  // as "con" would come back as a device.
  const std::wstring of = drive ? path.substr(0, 2) : std::wstring(L".");
  const std::wstring base = FullPath(of);
  if (base == of) return path;
  if (drive) return base + L"\\" + path.substr(2);
  // "\x": the drive of the current directory.
  if (!path.empty() && path[0] == L'\\') return base.substr(0, 2) + path;
  return base + L"\\" + path;
}

}  // namespace

namespace win32 {

// A name is converted exactly or not at all: never to a best-fit or "?"
// spelling.

// The UTF-16 of size bytes of UTF-8 text; false (errno EILSEQ) when the text
// is not valid UTF-8.
bool ToWide(const char* text, size_t size, std::wstring* wide) {
  wide->clear();
  if (size == 0) return true;
  if (size > static_cast<size_t>(INT_MAX)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int length = static_cast<int>(size);
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
  if (n <= 0) {
    errno = EILSEQ;
    return false;
  }
  wide->resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, &(*wide)[0], n);
  return true;
}

// The UTF-8 of length UTF-16 units; false when they hold an unpaired
// surrogate, which no UTF-8 can carry.
bool ToUtf8(const wchar_t* text, size_t length, std::string* utf8) {
  utf8->clear();
  if (length == 0) return true;
  if (length > static_cast<size_t>(INT_MAX)) return false;
  const int size = static_cast<int>(length);
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  utf8->resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, size, &(*utf8)[0], n, nullptr, nullptr);
  return true;
}

bool ToUtf8(const std::wstring& text, std::string* utf8) {
  return ToUtf8(text.data(), text.size(), utf8);
}

// errno for the system's error code.
void SetErrno(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    default:
      errno = EINVAL;
      break;
  }
}

// path as the system calls take it: UTF-16, and a path too long for the
// plain form made whole and given the "\\?\" prefix (which also turns off the
// system's own clean-up of "." and ".."). false, errno EILSEQ, when path is
// not valid UTF-8.
bool SystemPath(const char* path, std::wstring* wide) {
  if (!ToWide(path, strlen(path), wide)) return false;
  if (wide->size() < kPlainPathLimit || StartsWith(*wide, kLongPrefix)) return true;
  const std::wstring full = FullPath(*wide);
  if (StartsWith(full, L"\\\\.\\") || StartsWith(full, kLongPrefix)) {
    *wide = full;
  } else if (StartsWith(full, L"\\\\")) {
    *wide = kLongUncPrefix + full.substr(2);
  } else {
    *wide = kLongPrefix + full;
  }
  return true;
}

// path without a "\\?\" prefix ("\\?\UNC\server" as "\\server").
std::wstring PlainPath(const std::wstring& path) {
  if (StartsWith(path, kLongUncPrefix)) return L"\\\\" + path.substr(wcslen(kLongUncPrefix));
  if (StartsWith(path, kLongPrefix)) return path.substr(wcslen(kLongPrefix));
  return path;
}

// Names compare as the file system does: without regard to case.
bool SameName(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength) {
  if (aLength > static_cast<size_t>(INT_MAX) || bLength > static_cast<size_t>(INT_MAX))
    return false;
  return CompareStringOrdinal(a, static_cast<int>(aLength), b, static_cast<int>(bLength), TRUE) ==
         CSTR_EQUAL;
}

// Where the last name of a whole path starts.
size_t LastNameAt(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? 0 : separator + 1;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool SplitWhole(const std::wstring& path, std::wstring* root, std::vector<std::wstring>* names,
                bool* lastIsName) {
  std::wstring name = path;
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }
  // A path in the plain form is made whole and given the prefix; a relative
  // one is made whole first (once: a base is whole).
  for (int pass = 0;; ++pass) {
    if (StartsWith(name, kLongPrefix)) break;
    if (StartsWith(name, L"\\\\")) {
      name = kLongUncPrefix + name.substr(2);
    } else if (name.size() >= 3 && IsDriveLetter(name[0]) && name[1] == L':' && name[2] == L'\\') {
      name = kLongPrefix + name;
    } else if (pass > 0) {
      errno = ENOENT;
      return false;
    } else {
      name = MadeWhole(name);
    }
  }
  size_t rest = 0;
  if (StartsWith(name, kLongUncPrefix)) {
    // \\?\UNC\server\share\...
    const size_t server = name.find(L'\\', wcslen(kLongUncPrefix));
    const size_t share = server == std::wstring::npos ? server : name.find(L'\\', server + 1);
    rest = share == std::wstring::npos ? name.size() : share + 1;
    *root = name.substr(0, rest);
    if (share == std::wstring::npos) *root += L'\\';
  } else {
    const size_t first = name.find(L'\\', wcslen(kLongPrefix));
    rest = first == std::wstring::npos ? name.size() : first + 1;
    *root = name.substr(0, rest);
    if (first == std::wstring::npos) *root += L'\\';
  }
  names->clear();
  *lastIsName = false;
  while (rest <= name.size()) {
    size_t end = name.find(L'\\', rest);
    if (end == std::wstring::npos) end = name.size();
    const std::wstring part = name.substr(rest, end - rest);
    *lastIsName = false;
    if (part == L"..") {
      if (!names->empty()) names->pop_back();
    } else if (!part.empty() && part != L".") {
      names->push_back(part);
      *lastIsName = end == name.size();
    }
    rest = end + 1;
  }
  return true;
}

bool ExactPath(const std::wstring& path, std::wstring* exact) {
  if (StartsWith(path, L"\\\\.\\")) {
    *exact = path;
    return true;
  }
  std::wstring root;
  std::vector<std::wstring> names;
  bool lastIsName = false;
  if (!SplitWhole(path, &root, &names, &lastIsName)) return false;
  *exact = root;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) *exact += L'\\';
    *exact += names[i];
  }
  return true;
}

bool ExactPath(const char* path, std::wstring* wide) {
  std::wstring given;
  return ToWide(path, strlen(path), &given) && ExactPath(given, wide);
}

}  // namespace win32
