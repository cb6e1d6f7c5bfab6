// What every child a test starts (the service, PostgreSQL, PgBouncer, HAProxy) shares: the
// environment the test chooses for it, the account servers run as, and an end that comes with
// the test's own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// Changes to a child's environment: a value sets the variable, std::nullopt removes it.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The only variables a child takes from the test's environment: what any program may need, never
// a setting of the service or of the database client library. Everything else is given on
// purpose.
inline constexpr std::string_view kInheritedVariables[] = {
    "PATH", "TMPDIR", "TZ", "ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"};

// The inherited variables of the test's environment, then `changes`, as "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const Env& changes);

// The account servers run as: the postgres system user when the test runs as root (PostgreSQL
// and PgBouncer refuse root), else the test's own (switch_user false).
struct Account {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};
Account ServerAccount();

// For a child between fork and exec (async-signal-safe calls only). Becomes `account` when it
// asks for a switch, then has the kernel send `signal` when `parent` (the test process) ends;
// ends the child at once when that already happened or the switch failed. The kernel ties the
// signal to the thread that forked: children are started from the main thread.
void BecomeAndDieWithParent(const Account& account, int signal, pid_t parent);

}  // namespace testsupport
