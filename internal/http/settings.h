// Engine settings read from the environment when the engine is created (after .env was loaded).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/http/client_address.h"

namespace api::http {

struct Settings {
  size_t handler_threads = 64;                       // HANDLER_THREADS
  size_t max_pending_requests = 1024;                // MAX_PENDING_REQUESTS
  std::chrono::milliseconds queue_timeout{10'000};   // QUEUE_TIMEOUT_MS
  uint64_t max_body_bytes = 1 << 20;                 // MAX_BODY_BYTES
  std::chrono::milliseconds header_timeout{10'000};  // HEADER_TIMEOUT_MS
  std::chrono::milliseconds idle_timeout{60'000};    // IDLE_TIMEOUT_MS
  std::chrono::milliseconds shutdown_grace{10'000};  // SHUTDOWN_GRACE_MS
  TrustedProxies trusted_proxies;                    // TRUSTED_PROXIES, default "127.0.0.1,::1"
  std::string listen_address;  // LISTEN_ADDRESS: an IPv4 or IPv6 address; empty: all interfaces
};

// Unset or empty variables keep their defaults; a value that does not read keeps the default
// too, and its complaint, naming the value used instead, is added to `warnings`. LISTEN_ADDRESS
// also takes "localhost" (127.0.0.1); one that does not read falls back to 127.0.0.1, never to
// every interface.
Settings SettingsFromEnvironment(std::vector<std::string>& warnings);

}  // namespace api::http
