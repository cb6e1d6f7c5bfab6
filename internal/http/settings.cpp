#include "internal/http/settings.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>

namespace api::http {

std::optional<std::string> ListenAddressOf(std::string_view text) {
  if (text == "localhost") return "127.0.0.1";
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string address(text);
  in6_addr scratch{};
  if (::inet_pton(AF_INET, address.c_str(), &scratch) == 1 ||
      ::inet_pton(AF_INET6, address.c_str(), &scratch) == 1) {
    return address;
  }
  return std::nullopt;
}

size_t DefaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const uint64_t descriptors = limit.rlim_max == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_max;
  return std::max<size_t>(1, static_cast<size_t>(descriptors / 8 * 7));
}

}  // namespace api::http
