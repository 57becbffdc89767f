// Another local account, for the tests of what a neighbour in a shared
// store directory can do: a forked child that drops to that account's uid
// and groups and runs a step there (planting a link or a key file, say).
// Only root can become another account; callers skip with that reason
// otherwise.
#ifndef VELQUORA_TEST_OTHER_ACCOUNT_H
#define VELQUORA_TEST_OTHER_ACCOUNT_H

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace velquora_test {

// An account no test machine has: no file of its own, no group of root's.
inline constexpr uid_t kOtherAccountUid = 45001;
inline constexpr gid_t kOtherAccountGid = 45001;

// Runs `body` in a child as `uid` with the primary group `gid` and the
// supplementary `groups`; true when the body returned true there.
inline bool as_account(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                       const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(90);
    }
    _exit(body() ? 0 : 1);
  }
  int status = -1;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// as_account for the other account, in its own group alone.
inline bool as_other_account(const std::function<bool()>& body) {
  return as_account(kOtherAccountUid, kOtherAccountGid, {kOtherAccountGid}, body);
}

}  // namespace velquora_test

#endif  // VELQUORA_TEST_OTHER_ACCOUNT_H
