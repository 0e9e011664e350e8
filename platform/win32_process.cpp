// Win32: names and arguments as UTF-8, the environment, random numbers.
#define _CRT_RAND_S  // rand_s in <stdlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32_internal.h"

using namespace win32;

// What the run-time library splits the command line with (msvcrt.dll).
struct StartupInfo {
  int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                                      int wildcards, StartupInfo* startup);
extern "C" int _dowildcard;

const char kPathSeparator = '\\';
const size_t kLongestPath = 260;
const bool kNamesMayHoldCtrlZ = false;
const int64_t kSecondsBefore1970 = 11644473600;

// The system's heap reserves no address space a thread, and the C
// run-time's limit of open files plays no part: the layer opens through the
// system's handles.
Win32Platform::Win32Platform() {}

uint64_t RandomNumber() {
  unsigned int high = 0;
  unsigned int low = 0;
  if (rand_s(&high) != 0 || rand_s(&low) != 0) {
    // Without the system's generator: the clock and the process, mixed.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull ^ GetCurrentProcessId();
  }
  return (static_cast<uint64_t>(high) << 32) | low;
}

bool NameMatchesPattern(const char* pattern, const char* name) {
  return MatchShellPattern(pattern, name, true);
}

bool PathWithin(const std::string& path, const std::string& dir) {
  return PathWithinDir(path, dir, true);
}

bool ProgramArguments(int* argc, char*** argv) {
  // The run-time library's own arguments are in the ANSI code page; its
  // wide ones, split by the same rules, are taken instead.
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo startup = {0};
  if (__wgetmainargs(&count, &wide, &environment, _dowildcard, &startup) < 0 || wide == nullptr ||
      count < 0) {
    // The ANSI arguments hold best-fit spellings of some names, which could
    // reach another file than the one named: none is taken.
    const char text[] = "The arguments could not be read as Unicode.\n";
    StdOutWrite(text, sizeof text - 1);
    return false;
  }
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  texts.assign(static_cast<size_t>(count), std::string());
  for (int i = 0; i < count; ++i) {
    if (!ToUtf8(wide[i], wcslen(wide[i]), &texts[static_cast<size_t>(i)])) {
      char text[96];
      snprintf(text, sizeof text, "Argument %d is not valid Unicode.\n", i);
      StdOutWrite(text, strlen(text));
      return false;
    }
  }
  pointers.assign(static_cast<size_t>(count) + 1, nullptr);
  for (int i = 0; i < count; ++i)
    pointers[static_cast<size_t>(i)] = &texts[static_cast<size_t>(i)][0];
  *argc = count;
  *argv = pointers.data();
  return true;
}

bool RunByAdministrator() { return false; }

const char* ExampleStartPath() { return "c:\\work"; }

bool GetEnvironment(const char* name, std::string* value) {
  value->clear();
  std::wstring wideName;
  if (!ToWide(name, strlen(name), &wideName)) return false;
  std::wstring wide(256, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wideName.c_str(), &wide[0], static_cast<DWORD>(wide.size()));
    if (n == 0) return GetLastError() == ERROR_SUCCESS;  // set, and empty
    if (n < wide.size()) {
      wide.resize(n);
      return ToUtf8(wide, value);
    }
    wide.assign(n, L'\0');
  }
  return false;
}
