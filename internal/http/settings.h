// The engine's settings, handed to it when it is created.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/admin_server.h"
#include "internal/http/client_address.h"

namespace api::http {

struct Settings {
  size_t handler_threads = 64;                       // handlers in progress at once
  size_t max_pending_requests = 1024;                // requests waiting for a handler place
  std::chrono::milliseconds queue_timeout{10'000};   // how long one may wait
  uint64_t max_body_bytes = 1 << 20;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds shutdown_grace{10'000};
  size_t max_connections = 1024;
  uint64_t max_pending_answer_bytes = 256u << 20;
  TrustedProxies trusted_proxies;  // none unless given
  std::string listen_address;      // an IPv4 or IPv6 address; empty: all interfaces
  std::string port;                // the listening port's text; empty: 8080
  AdminSettings admin;             // the admin listener
};

// 7/8 of the descriptor limit the process may raise itself to (its hard limit), leaving the
// rest to database sessions and files.
size_t DefaultMaxConnections();

// An IP address without brackets, or "localhost" (127.0.0.1), as a listener takes it; nullopt
// when the text is neither.
std::optional<std::string> ListenAddressOf(std::string_view text);

}  // namespace api::http
