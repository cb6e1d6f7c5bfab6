// The engine's settings, handed to it when it is created. They have no defaults of their own:
// whoever creates the engine sets each one (the service from its settings, cmd/api/options.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/http/admin_server.h"
#include "internal/http/client_address.h"

namespace api::http {

struct Settings {
  uint64_t max_body_bytes = 0;
  std::chrono::milliseconds header_timeout{};
  std::chrono::milliseconds idle_timeout{};
  std::chrono::milliseconds shutdown_grace{};
  size_t max_connections = 0;
  uint64_t max_pending_answer_bytes = 0;
  uint64_t max_pending_body_bytes = 0;
  // Answers that offer compression go out coded from this many body bytes on.
  uint64_t compress_min_bytes = 0;  // request bodies being received, all connections
  TrustedProxies trusted_proxies;  // none unless given
  std::string listen_address;      // an IPv4 or IPv6 address; empty: all interfaces
  std::string port;                // the listening port's text; empty: 8080
  AdminSettings admin;             // the admin listener
  bool access_log_request_id = false;  // text access lines end in the request id
};

}  // namespace api::http
