// Helpers for tests that work on real files.
#pragma once

#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything below it when the object goes away (also after a failed
// assertion); permissions are restored first so that nothing is left behind.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return Path; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const;

 private:
  std::string Path;
};

// Sets an environment variable (nullptr unsets it) for the life of the
// object, then puts it back as it was: set to its old value, or unset.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string Name;
  std::string Old;
  bool HadOld = false;
};

// A mount made for a test with mount(2) and these arguments (data may be
// empty), detached when the object goes away, also after a failed
// assertion. Where the machine refuses, mounted() is false and why() says
// why, for a skip.
class ScopedMount {
 public:
  ScopedMount(const std::string& source, const std::string& target, const char* type,
              unsigned long flags, const std::string& data = "");
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return !Target.empty(); }
  const std::string& why() const { return Why; }

 private:
  std::string Target;  // empty: nothing mounted
  std::string Why;
};

// Whole-file helpers; WriteFile creates missing parent directories.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);  // lstat succeeds
void MakeDirs(const std::string& path);
// Every name in a directory, "." and ".." excepted, sorted.
std::vector<std::string> ListDir(const std::string& path);
// Replaces every "\n" with "\r\n": what text-mode output makes of a text.
std::string Crlf(const std::string& text);
// True when s ends in tail.
bool EndsWith(const std::string& s, const std::string& tail);
// True when text holds part; how many times it holds it (overlaps counted).
bool Contains(const std::string& text, const std::string& part);
int Count(const std::string& text, const std::string& part);
// Splits CR LF text into its lines.
std::vector<std::string> Lines(const std::string& text);
// Runs a shell command (its standard error joined to its output): whether
// it succeeded, and its output in *output when given.
bool Shell(const std::string& command, std::string* output = nullptr);
