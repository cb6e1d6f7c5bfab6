// The engine's settings, handed to it when it is created.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/http/admin_server.h"
#include "internal/http/client_address.h"

namespace api::config {
struct Settings;
}  // namespace api::config

namespace api::http {

struct Settings {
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
  bool access_log_request_id = false;  // text access lines end in the request id
};

// What the engine takes of the service's settings.
Settings EngineSettings(const config::Settings& settings);

}  // namespace api::http
