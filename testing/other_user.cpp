/*
 * Lets root tests run things as uid and gid 65534. Nobody and Unprivileged either fill Prefix with
 * setpriv words or set Why. Shell forks and execs Prefix plus /bin/sh -c, and BecomeOtherUser
 * switches the calling process itself.
 */
#include "testing/other_user.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/test_support.h"

namespace {

const char kSetpriv[] = "/usr/bin/setpriv";

}  // namespace

OtherUser OtherUser::Nobody() {
  OtherUser user;
  if (geteuid() != 0) {
    user.Why = "needs root to play another user";
  } else if (access(kSetpriv, X_OK) != 0) {
    user.Why = std::string(kSetpriv) + " is missing to play another user";
  } else {
    user.Prefix = {kSetpriv, "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kGid),
                   "--clear-groups", "--"};
  }
  return user;
}

OtherUser OtherUser::Unprivileged() {
  // Not root: Prefix and Why stay empty, so ready() and self() both hold.
  if (geteuid() != 0) return OtherUser();
  OtherUser user = Nobody();
  if (!user.ready())
    user.Why = "running as root, who reads every file, and " + std::string(kSetpriv) +
               " is missing to drop privileges";
  return user;
}

int OtherUser::Shell(const std::string& command) const {
  if (!ready()) return -1;
  std::vector<std::string> words = Prefix;
  // For self() Prefix is empty and argv[0] is /bin/sh itself, as execv needs a path.
  for (const char* word : {"/bin/sh", "-c"}) words.push_back(word);
  words.push_back(command);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    execv(argv[0], argv.data());
    // 127 when execv fails, read back like any other exit code.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool BecomeOtherUser() {
  // uid last: once it is given up, the process may no longer change its groups or gid.
  return setgroups(0, nullptr) == 0 && setgid(OtherUser::kGid) == 0 && setuid(OtherUser::kUid) == 0;
}

std::string CopyProgramForOtherUser(const std::string& program, const std::string& dir) {
  const std::string copy = dir + program.substr(program.rfind('/'));
  WriteFile(copy, ReadFile(program));
  chmod(copy.c_str(), 0755);
  chmod(dir.c_str(), 0755);
  return copy;
}
