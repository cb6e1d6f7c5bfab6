/*
 * Turns the service's configuration into the settings the engine is created with, copying value by
 * value and giving the admin listener a port and its enabled flag only when a port was configured.
 */
#include "internal/http/settings.h"

#include <string>

#include "config/settings.h"

namespace api::http {

Settings EngineSettings(const config::Settings& s) {
  Settings engine{
      .max_body_bytes = s.max_body_bytes,
      .header_timeout = s.header_timeout,
      .idle_timeout = s.idle_timeout,
      .shutdown_grace = s.shutdown_grace,
      .max_connections = s.max_connections,
      .max_pending_answer_bytes = s.max_pending_answer_bytes,
      .trusted_proxies = *TrustedProxies::Parse(s.trusted_proxies),
      .listen_address = s.listen_address,
      .port = s.port,
      .admin = {},
      .access_log_request_id = s.access_log_request_id,
  };
  if (!s.admin_port.empty()) {
    // The port arrives as text; std::stoul throws when that text does not begin with a number.
    engine.admin = AdminSettings{.enabled = true,
                                 .address = s.admin_address,
                                 .port = static_cast<uint16_t>(std::stoul(s.admin_port))};
  } else {
    engine.admin.address = s.admin_address;
  }
  return engine;
}

}  // namespace api::http
