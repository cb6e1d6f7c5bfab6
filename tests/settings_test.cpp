// Settings read at start: where the service listens, and what it says of values it cannot read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/support/api_process.h"

namespace {

using testsupport::ApiProcess;
using testsupport::ProcessOptions;

// Whether a TCP connection to `ip`:`port` is accepted. Every 127.x.y.z address reaches this
// machine, so 127.0.0.2 stands for "an interface other than 127.0.0.1".
bool Accepts(const char* ip, int port) {
  // SOCK_CLOEXEC keeps this descriptor out of the service processes the tests start with exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Each row starts its own service and polls `reached` until it answers, which shows the service is
// up. Only then is `other` probed, a single time, so a refusal there means that address is not
// served, not that the service is still starting.
TEST(ListenAddress, AllInterfacesByDefaultOrTheOneAddressGiven) {
  struct Case {
    const char* setting;  // nullptr: unset
    const char* reached;  // an address that must answer
    const char* other;    // and one that answers only when listening everywhere
    bool other_answers;
    const char* warning;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", "127.0.0.2", true, nullptr},
      {"127.0.0.1", "127.0.0.1", "127.0.0.2", false, nullptr},
      {"localhost", "127.0.0.1", "127.0.0.2", false, nullptr},
      {"127.0.0.2", "127.0.0.2", "127.0.0.1", false, nullptr},
      {"my-host", "127.0.0.1", "127.0.0.2", false,
       "[api] [WARNING] LISTEN_ADDRESS=\"my-host\" is not an IP address; using 127.0.0.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    ProcessOptions options;
    options.env = {{"API_MODE", "release"},
                   {"LISTEN_ADDRESS", c.setting ? std::optional<std::string>(c.setting)
                                                : std::nullopt}};
    ApiProcess api(options);
    // WaitReady probes 127.0.0.1, which a service on 127.0.0.2 does not answer.
    bool up = false;
    // Up to 250 tries 20 ms apart give the service about five seconds; Running() ends the loop
    // early when the process has already exited.
    for (int i = 0; i < 250 && !up && api.Running(); ++i) {
      up = Accepts(c.reached, api.port());
      if (!up) ::usleep(20'000);
    }
    ASSERT_TRUE(up) << api.Stderr();
    EXPECT_EQ(Accepts(c.other, api.port()), c.other_answers);
    if (c.warning != nullptr) {
      // The whole of standard error is compared, so a second warning or any stray line fails the
      // row.
      EXPECT_EQ(api.Stderr(), c.warning);
    }
  }
}

TEST(Settings, EachUnreadableValueGetsOneWarningAtStart) {
  ProcessOptions options;
  options.env = {{"API_MODE", "release"},       {"DB_POOL_SIZE", "lots"},
                 {"DB_POOL_WAIT_MS", "-1"},     {"DB_STATEMENT_CACHE", "nope"},
                 {"MAX_PENDING_REQUESTS", "many"},   {"DB_SSLMODE", "bogus"},
                 {"DB_PASSWORD", "not-shown"}};
  ApiProcess api(options);
  // Becoming ready is part of the check: unreadable values must not keep the service from
  // starting.
  ASSERT_TRUE(api.WaitReady()) << api.Stderr();
  const std::string err = api.Stderr();
  // Each line is searched for on its own, so the order of the warnings does not matter.
  for (const char* line : {
           "[api] [WARNING] DB_SSLMODE=\"bogus\" is not one of disable, allow, prefer, require, "
           "verify-ca, verify-full; using verify-full\n",
           "[api] [WARNING] DB_POOL_SIZE=\"lots\" is not a whole number from 0 to 10000; using 16\n",
           "[api] [WARNING] DB_POOL_WAIT_MS=\"-1\" is not a whole number from 0 to 86400000; "
           "using 5000\n",
           "[api] [WARNING] DB_STATEMENT_CACHE=\"nope\" is not on or off; using on\n",
           "[api] [WARNING] MAX_PENDING_REQUESTS=\"many\" is not a whole number from 0 to "
           "1000000; using 1024\n",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
  // Each of the five expected lines ends in one newline. With all five found, a count of 5 leaves
  // no room for a repeated or additional line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
  // DB_PASSWORD is set only for this check: its value must not show up among the warnings.
  EXPECT_EQ(err.find("not-shown"), std::string::npos);
}

}  // namespace
