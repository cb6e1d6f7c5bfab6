/*
 * Writes an HAProxy configuration for the given instance ports and starts HAProxy on it as an
 * ApiProcess, so callers wait for it and stop it just like the service.
 */
#include "tests/support/balancer.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

namespace testsupport {

std::unique_ptr<ApiProcess> StartBalancer(const std::string& dir, int port,
                                          const std::vector<int>& instances) {
  std::string config = fmt::format(
      "global\n  maxconn 4000\n"
      "defaults\n  mode http\n  timeout connect 2s\n  timeout client 60s\n"
      "  timeout server 60s\n  retries 3\n  option redispatch 1\n"
      "  retry-on conn-failure empty-response\n  option http-server-close\n"
      "frontend api\n  bind 127.0.0.1:{}\n  default_backend instances\n"
      "backend instances\n  balance roundrobin\n",
      port);
  for (size_t i = 0; i < instances.size(); ++i) {
    // Servers are named by position, i0, i1 and so on. One failed check takes an instance out; two
    // passed ones bring it back.
    config +=
        fmt::format("  server i{} 127.0.0.1:{} check inter 100ms fall 1 rise 2\n", i, instances[i]);
  }
  const std::string path = dir + "/haproxy.cfg";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // HAProxy reads it.
  std::ofstream(path) << config;
  ::chmod(path.c_str(), 0644);
  ProcessOptions options;
  options.binary = "/usr/sbin/haproxy";
  // -db keeps HAProxy in the foreground, so the forked pid stays the one to watch and signal.
  options.args = {"-db", "-f", path};
  options.port = port;
  options.env_file = std::nullopt;
  return std::make_unique<ApiProcess>(std::move(options));
}

}  // namespace testsupport
