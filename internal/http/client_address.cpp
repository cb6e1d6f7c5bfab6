#include "internal/http/client_address.h"

#include <algorithm>
#include <optional>

#include "internal/common/text.h"

namespace api::http {
namespace {

// The leftmost item of a forwarding header whose items are all IP addresses.
std::optional<std::string> ForwardedClient(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::optional<std::string> leftmost;
  for (size_t start = 0; start <= header.size();) {
    const size_t comma = std::min(header.find(',', start), header.size());
    const std::string_view item = Trim(header.substr(start, comma - start));
    if (!IpAddress::Parse(item)) return std::nullopt;
    if (!leftmost) leftmost = std::string(item);
    start = comma + 1;
  }
  return leftmost;
}

}  // namespace

std::string ClientAddress(std::string_view peer, std::string_view forwarded_for,
                          std::string_view real_ip, const TrustedProxies& trusted) {
  // Most lines name the peer of the line before: its reading is kept per thread.
  struct Last {
    std::string peer;
    std::optional<IpAddress> ip;
    std::string shown;
  };
  thread_local Last last;
  if (last.peer != peer || last.peer.empty()) {
    last.peer = std::string(peer);
    last.ip = IpAddress::Parse(peer);
    last.shown = last.ip ? last.ip->ToString() : std::string();
  }
  if (!last.ip) return "";
  if (trusted.Trusts(*last.ip)) {
    for (std::string_view header : {forwarded_for, real_ip}) {
      if (auto client = ForwardedClient(header)) return *client;
    }
  }
  return last.shown;
}

}  // namespace api::http
