#include "cmd/api/options.h"

#include <charconv>

#include "config/config.h"
#include "internal/http/server.h"

namespace api::options {
namespace {

// ADMIN_PORT as read: empty (no listener) or a number from 0 to 65535.
http::AdminSettings AdminOptions(const config::Settings& s) {
  uint16_t port = 0;
  std::from_chars(s.admin_port.data(), s.admin_port.data() + s.admin_port.size(), port);
  return http::AdminSettings{
      .enabled = !s.admin_port.empty(), .address = s.admin_address, .port = port};
}

}  // namespace

http::Settings EngineOptions(const config::Settings& s) {
  return http::Settings{
      .max_body_bytes = s.max_body_bytes,
      .header_timeout = s.header_timeout,
      .idle_timeout = s.idle_timeout,
      .shutdown_grace = s.shutdown_grace,
      .max_connections = s.max_connections,
      .max_pending_answer_bytes = s.max_pending_answer_bytes,
      .trusted_proxies = *TrustedProxies::Parse(s.trusted_proxies),
      .listen_address = s.listen_address,
      .port = s.port,
      .admin = AdminOptions(s),
      .access_log_request_id = s.access_log_request_id,
  };
}

database::PoolSettings PoolOptions(const config::Settings& s) {
  return database::PoolSettings{
      .size = s.db_pool_size,
      .wait = s.db_pool_wait,
      .statement_cache = s.db_statement_cache,
      .pipeline_depth = s.db_pipeline_depth,
      .stuck_after = s.db_stuck,
      .overflow = s.db_pool_overflow,
      .connect_timeout = s.db_connect_timeout,
      .statement_timeout = s.db_statement_timeout,
      .loops = http::IoThreads(),
      .conninfo = config::ConnectionString(s),
  };
}

}  // namespace api::options
