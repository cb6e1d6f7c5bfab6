// Which peers may vouch for the client's address, and the address the access line shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace api::http {

// An IPv4 or IPv6 address; IPv4-mapped IPv6 addresses are stored as IPv4.
struct IpAddress {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static std::optional<IpAddress> Parse(std::string_view text);
  std::string ToString() const;
};

class TrustedProxies {
 public:
  // Comma-separated IP addresses and CIDR ranges; "*" or "all" trusts every peer, "none" none.
  static Result<TrustedProxies> Parse(std::string_view list);

  bool TrustsAll() const { return all_; }
  bool Trusts(const IpAddress& peer) const;
  // The ranges as written, joined with ", "; "none" when empty.
  std::string Describe() const;

 private:
  struct Range {
    IpAddress base;
    int prefix_bits = 0;
    std::string text;
  };
  bool all_ = false;
  std::vector<Range> ranges_;
};

// A trusted peer's "X-Forwarded-For", then "X-Real-IP", counts when every comma-separated item
// is an IP address: then the leftmost item is the client. Otherwise the peer's own address, or
// empty text when the peer's address is not an IP address.
std::string ClientAddress(std::string_view peer, std::string_view forwarded_for,
                          std::string_view real_ip, const TrustedProxies& trusted);

}  // namespace api::http
