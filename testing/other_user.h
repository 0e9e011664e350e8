// Another user, for tests run as root, who reads and writes everything:
// nobody (uid and gid 65534, no supplementary groups). Permissions then hold
// against a program as they hold against an ordinary user, and a test can
// act as an attacker on the same machine.
//
// How a command runs as that user: a program, with prefix() put before its
// path in RunOptions::args (the words of setpriv); a shell command, with
// Shell(), which gives its exit code back; the test's own process (a fork,
// a death test's child), with BecomeOtherUser(), for good.
//
// Where this cannot be had (the tests do not run as root, setpriv is
// missing), ready() is false and why() says why; the test then skips:
//   const OtherUser nobody = OtherUser::Nobody();
//   if (!nobody.ready()) GTEST_SKIP() << nobody.why();
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class OtherUser {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;

  // nobody: ready only when the tests run as root and setpriv is there.
  static OtherUser Nobody();
  // A user without privileges: the tests' own when they do not run as root
  // (self(): prefix() is empty and Shell() runs as this process does),
  // nobody when they do. Not ready as root without setpriv.
  static OtherUser Unprivileged();

  bool ready() const { return Why.empty(); }
  const std::string& why() const { return Why; }
  bool self() const { return Prefix.empty(); }
  // The words before a program's path: setpriv and its options, ending in
  // "--"; empty for self().
  const std::vector<std::string>& prefix() const { return Prefix; }
  // Runs /bin/sh -c command as this user and returns its exit code; -1 when
  // it cannot be started or ends by a signal.
  int Shell(const std::string& command) const;

 private:
  OtherUser() = default;
  std::vector<std::string> Prefix;
  std::string Why;  // empty: ready
};

// Makes the calling process nobody for good: no supplementary groups, then
// the group, then the user. False when the system refuses (not root). Only
// in a process of the test's own: a fork or a death test's child.
bool BecomeOtherUser();

// A copy of program in dir, with mode 0755 and dir opened to 0755, that
// another user may run even where the build directory is closed to it;
// returns the copy's path.
std::string CopyProgramForOtherUser(const std::string& program, const std::string& dir);
