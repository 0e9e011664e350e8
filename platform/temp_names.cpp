// Temporary names: the numbered names of the temporary file and of a file
// made beside its final name, and the slots of the files an ending signal
// deletes.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "platform/platform_shared.h"

namespace {

// Numbers tried in counting order; past them (every one taken, as another
// user may plant them) numbers that nobody can predict.
constexpr unsigned kMaxTempNumbers = 1000;
constexpr unsigned kMaxRandomTempNumbers = 100;

// Creates dir/prefixN for the first N from 1 up whose name is free, then for
// unpredictable N. Returns the handle, or -1 with *name holding the last name
// tried and *unusable telling whether an attempt failed because of the
// directory itself (missing, not one, not writable): names already there,
// which a directory nobody may write to can hold too, say nothing of that.
int CreateTempIn(const char* dir, const char* prefix, std::string* name, bool* unusable,
                 const TempCreate& create) {
  *unusable = false;
  std::string base = dir;
  if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += kPathSeparator;
  base += prefix;
  for (unsigned attempt = 1; attempt <= kMaxTempNumbers + kMaxRandomTempNumbers; ++attempt) {
    char digits[24];
    if (attempt <= kMaxTempNumbers) {
      snprintf(digits, sizeof digits, "%u", attempt);
    } else {
      // Beyond every counted number, so the name cannot clash with one.
      const unsigned long long number =
          kMaxTempNumbers + 1 + RandomNumber() % 1000000000000000000ull;
      snprintf(digits, sizeof digits, "%llu", number);
    }
    *name = base + digits;
    int handle = -1;
    TempAttempt result = create(name->c_str(), &handle);
    if (result == TempAttempt::kCreated) {
      return handle;
    }
    if (result != TempAttempt::kTaken) {
      *unusable = result == TempAttempt::kUnusableDir;
      return -1;
    }
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// The temporary file.

int CreateTempInFirstUsable(const char* const* dirs, size_t count, const char* prefix,
                            std::string* name, const TempCreate& create) {
  name->clear();
  for (size_t i = 0; i < count; ++i) {
    if (!dirs[i] || !*dirs[i]) continue;
    bool unusable = false;
    int handle = CreateTempIn(dirs[i], prefix, name, &unusable, create);
    if (!unusable) return handle;
  }
  return -1;
}

bool IsFileName(const char* name) {
  if (*name != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) return true;
  errno = EISDIR;
  return false;
}

int CreateBesideIn(const std::string& dir, const char* name, std::string* tempName,
                   const TempCreate& create) {
  const std::string prefix = std::string(name) + ".~";
  const char* dirs[] = {dir.c_str()};
  return CreateTempInFirstUsable(dirs, 1, prefix.c_str(), tempName, create);
}

// ---------------------------------------------------------------------------
// Files deleted by an ending signal: slot 0 is the run's temporary file.

bool RegisterTempFile(const char* path) {
  char* copy = CopyOfPath(path);
  SetFileToDelete(0, copy);
  return path == nullptr || copy != nullptr;
}

int RegisterCleanupFile(const char* path) {
  char* copy = CopyOfPath(path);
  if (copy == nullptr) return -1;
  for (int slot = 1; slot <= kMaxCleanupFiles; ++slot) {
    if (FileToDeleteSlotFree(slot)) {
      SetFileToDelete(slot, copy);
      return slot;
    }
  }
  free(copy);
  return -1;
}

void ForgetCleanupFile(int slot) {
  if (slot >= 1 && slot <= kMaxCleanupFiles) SetFileToDelete(slot, nullptr);
}

char* CopyOfPath(const char* path) {
  if (!path) return nullptr;
  size_t size = strlen(path) + 1;
  char* copy = static_cast<char*>(malloc(size));
  if (copy) memcpy(copy, path, size);
  return copy;
}
