// IP addresses and the ranges of peers trusted to vouch for a client's address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace api {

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

}  // namespace api
