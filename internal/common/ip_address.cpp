/*
 * Turns text into addresses and trusted ranges, and tests a peer against those ranges. Parse
 * reduces IPv4-mapped IPv6 input to plain IPv4, so a peer written in either form meets the same
 * ranges. Trusts relies on that, comparing the address family first and then the leading bits.
 */
#include "internal/common/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/common/text.h"

namespace api {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool PrefixMatches(const IpAddress& a, const IpAddress& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // With 20 bits the masks are ff, ff and f0: the shift gives 0xff0 and the cast keeps its low
    // byte. With 0 bits the loop never runs, so every address of the family matches.
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a.bytes[static_cast<size_t>(i)] & mask) != (b.bytes[static_cast<size_t>(i)] & mask))
      return false;
  }
  return true;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // 45 characters is the longest IPv6 text form, INET6_ADDRSTRLEN less its final zero.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.v4 = std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin());
  if (ip.v4) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    // The bytes after the first four must be zero again, as in an address parsed as IPv4.
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), uint8_t{0});
  }
  return ip;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  const std::string_view whole = Trim(list);
  // These words count only as the whole list; inside a list they fail as addresses.
  if (whole == "*" || whole == "all") {
    out.all_ = true;
    return out;
  }
  if (whole == "none") return out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty items are skipped, so a trailing comma does no harm and an empty list trusts nobody.
    if (item.empty()) continue;
    const size_t slash = item.find('/');
    const auto base = IpAddress::Parse(item.substr(0, slash));
    if (!base) return Fail("\"" + std::string(item) + "\" is not an IP address or CIDR range");
    // A mapped base is already IPv4 here, so its prefix length may not pass 32.
    const int max_bits = base->v4 ? 32 : 128;
    int bits = max_bits;
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
          bits > max_bits) {
        return Fail("\"" + std::string(item) + "\" has an invalid prefix length");
      }
    }
    out.ranges_.push_back(Range{*base, bits, std::string(item)});
  }
  return out;
}

bool TrustedProxies::Trusts(const IpAddress& peer) const {
  if (all_) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
    return r.base.v4 == peer.v4 && PrefixMatches(r.base, peer, r.prefix_bits);
  });
}

std::string TrustedProxies::Describe() const {
  if (all_) return "all";
  std::string out;
  for (const Range& r : ranges_) out += (out.empty() ? "" : ", ") + r.text;
  return out.empty() ? "none" : out;
}

}  // namespace api
