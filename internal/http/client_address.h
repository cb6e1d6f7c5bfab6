// Which peers may vouch for the client's address, and the address the access line shows.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/ip_address.h"

namespace api::http {

// A trusted peer's "X-Forwarded-For", then "X-Real-IP", counts when every comma-separated item
// is an IP address: then the leftmost item is the client. Otherwise the peer's own address, or
// empty text when the peer's address is not an IP address.
std::string ClientAddress(std::string_view peer, std::string_view forwarded_for,
                          std::string_view real_ip, const TrustedProxies& trusted);

}  // namespace api::http
