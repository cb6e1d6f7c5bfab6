/*
 * Prepares what a child process starts with: its environment and its account. The parent works
 * both out before fork, because they allocate memory or read the account database, and the child
 * then only applies the account.
 */
#include "tests/support/child_process.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace testsupport {

std::vector<std::string> ChildEnvironment(const Env& changes) {
  std::vector<std::string> env;
  for (const std::string_view name : kInheritedVariables) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) env.push_back(key + "=" + value);
  }
  for (const auto& [name, value] : changes) {
    // Removing the earlier entry first keeps one per name: an inherited PATH changed to /x leaves
    // just PATH=/x.
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

Account ServerAccount() {
  Account a;
  if (::geteuid() != 0) return a;
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) return a;
  a.switch_user = true;
  a.uid = pw->pw_uid;
  a.gid = pw->pw_gid;
  return a;
}

void BecomeAndDieWithParent(const Account& account, int signal, pid_t parent) {
  // A change of user clears the signal asked for: it comes first.
  if (account.switch_user &&
      (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)) {
    ::_exit(126);
  }
  // The getppid check catches a parent that ended before prctl, for which no signal would come.
  if (::prctl(PR_SET_PDEATHSIG, signal) != 0 || ::getppid() != parent) ::_exit(126);
}

}  // namespace testsupport
