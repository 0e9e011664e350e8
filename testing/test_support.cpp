/*
 * Helpers for tests that work on real files. TempDir makes a unique directory; on destruction it
 * makes every directory u+rwx in repeated nftw passes and then deletes the tree depth first.
 * ScopedEnv and ScopedMount undo an environment change or a mount when their scope ends. The file
 * and string helpers report problems with ADD_FAILURE and return, so the test goes on.
 */
#include "testing/test_support.h"

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Lives at file scope because nftw callbacks take no user data; the TempDir destructor clears it
// before each pass.
bool SawUnreadableDirectory = false;

// Gives every directory of the tree u+rwx so that it can be listed and
// emptied; notes directories that could not be listed before the change.
int OpenUpDirectory(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) {
    // Adds u+rwx and keeps every other permission bit; the chmod is made only when a bit is
    // missing.
    if ((st->st_mode & S_IRWXU) != S_IRWXU) chmod(path, (st->st_mode & 07777) | S_IRWXU);
    if (type == FTW_DNR) SawUnreadableDirectory = true;
  }
  return 0;
}

// Errors are ignored and 0 is returned, so one entry that cannot be removed does not stop the
// walk.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp rewrites the XXXXXX inside pattern, so pattern then
  // holds the created name.
  std::string pattern =
      (base && *base ? std::string(base) : std::string("/tmp")) + "/dupehunt-test-XXXXXX";
  if (!mkdtemp(&pattern[0]))
    throw std::runtime_error("TempDir: mkdtemp(" + pattern + "): " + strerror(errno));
  char resolved[PATH_MAX];
  // If realpath fails, the unresolved name is kept.
  Path = realpath(pattern.c_str(), resolved) ? std::string(resolved) : pattern;
}

TempDir::~TempDir() {
  // A pass opens up the directories it can reach; a directory that could
  // not be listed is opened up in this pass and walked in the next one.
  for (int pass = 0; pass < 256; ++pass) {
    SawUnreadableDirectory = false;
    // FTW_PHYS keeps the walk from following symlinks, so no chmod reaches outside the tree.
    nftw(Path.c_str(), OpenUpDirectory, 16, FTW_PHYS);
    if (!SawUnreadableDirectory) break;
  }
  // FTW_DEPTH reports children before their directory, so rmdir meets an empty directory.
  nftw(Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::operator/(const std::string& relative) const { return Path + "/" + relative; }

ScopedEnv::ScopedEnv(const char* name, const char* value) : Name(name) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  const char* old = getenv(name);
  HadOld = old != nullptr;
  if (HadOld) Old = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (HadOld)
    setenv(Name.c_str(), Old.c_str(), 1);
  else
    unsetenv(Name.c_str());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "ReadFile: cannot open " << path;
    return std::string();
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::string::size_type slash = path.rfind('/');
  // Creates the parent first; slash > 0 skips the parent of a path like "/f", which is the root.
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream is closed before the check so that errors from the final flush are caught too.
  out.close();
  if (!out) ADD_FAILURE() << "WriteFile: cannot write " << path;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    // Creates each prefix up to a slash and then the whole path: "/a/b" gives "/a" and then
    // "/a/b". The search starts at pos + 1, so a leading slash never makes an empty or root
    // prefix.
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "MakeDirs: mkdir " << prefix << ": " << strerror(errno);
      return;
    }
  }
  struct stat st;
  // EEXIST is also what mkdir returns for a regular file, so this check confirms a directory.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    ADD_FAILURE() << "MakeDirs: " << path << " is not a directory";
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    ADD_FAILURE() << "ListDir: cannot open " << path << ": " << strerror(errno);
    return names;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir's order is unspecified; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Crlf(const std::string& text) {
  std::string result;
  result.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // Searching again from at + 1 counts overlaps, so Count("aaa", "aa") is 2. An empty part matches
  // at every position: Count("ab", "") is 3.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

ScopedMount::ScopedMount(const std::string& source, const std::string& target, const char* type,
                         unsigned long flags, const std::string& data) {
  if (mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
      0) {
    // A null type stands for a bind mount in the message. Target stays empty, so the destructor
    // does nothing.
    Why = std::string("cannot mount ") + (type != nullptr ? type : "a bind mount") + " at " +
          target + ": " + strerror(errno);
    return;
  }
  Target = target;
}

ScopedMount::~ScopedMount() {
  // MNT_DETACH lets the mount go even while something below it is still in use.
  if (!Target.empty()) umount2(Target.c_str(), MNT_DETACH);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last CR LF is dropped: "a\r\nb" gives {"a"}.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

bool Shell(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  // pclose returns a wait status, which is 0 only for a normal exit with code 0. The output is
  // stored even when the command fails.
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return status == 0;
}
