/*
 * Maps the settings, already read, into the option structs of the HTTP engine, the database pool,
 * the login code and the access control. Most functions copy fields one to one; AccessOptions is
 * the one that can fail, since it reads key files, checks key lengths and parses the policy. Its
 * result feeds LoginTokenOptions, so it has to come first.
 */
#include "cmd/api/options.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "internal/http/server.h"

namespace api::options {
namespace {

// ADMIN_PORT as read: empty (no listener) or a number from 0 to 65535.
http::AdminSettings AdminOptions(const config::Settings& s) {
  // Stays 0 when the text is empty, as from_chars then writes nothing. Whether the listener runs
  // is taken from the text and not from the number: "" gives disabled with port 0, "0" gives
  // enabled with port 0.
  uint16_t port = 0;
  std::from_chars(s.admin_port.data(), s.admin_port.data() + s.admin_port.size(), port);
  return http::AdminSettings{
      .enabled = !s.admin_port.empty(), .address = s.admin_address, .port = port};
}

// The key of `text_name`, or of `file_name` when that names a file: its whole content.
Result<std::string> KeyOf(const std::string& text, const std::string& file,
                          std::string_view file_name) {
  // A named file wins even when the text is set as well. Its bytes are taken as they are, so a
  // newline at the end counts as part of the key.
  if (file.empty()) return text;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in) return Fail(std::string(file_name) + ": cannot read \"" + file + "\"");
  return content.str();
}

}  // namespace

// Three outcomes: an error, an empty optional for access control that is off, or filled settings.
// Callers must test the Result first and then the optional inside it.
Result<std::optional<auth::Settings>> AccessOptions(const config::Settings& s) {
  if (s.auth != "token") return std::optional<auth::Settings>();
  auto key = KeyOf(s.auth_key, s.auth_key_file, "AUTH_KEY_FILE");
  if (!key) return std::unexpected(key.error());
  // With neither setting given the key is empty and is refused here too.
  if (key->size() < token::kShortestKey) {
    return Fail("AUTH=token needs AUTH_KEY or AUTH_KEY_FILE: a key of at least " +
                std::to_string(token::kShortestKey) + " bytes");
  }
  auto previous = KeyOf(s.auth_previous_key, s.auth_previous_key_file, "AUTH_PREVIOUS_KEY_FILE");
  if (!previous) return std::unexpected(previous.error());
  // The previous key may be absent; only one that is present has to reach the minimum length.
  if (!previous->empty() && previous->size() < token::kShortestKey) {
    return Fail("AUTH_PREVIOUS_KEY: a key of at least " + std::to_string(token::kShortestKey) +
                " bytes");
  }
  auto policy = auth::Policy::Parse(s.auth_policy);
  if (!policy) return Fail("AUTH_POLICY: " + policy.error().text);
  // The cast to whole seconds drops any fraction: 1500 ms becomes 1 s.
  return std::optional<auth::Settings>(auth::Settings{
      .keys = {.current = std::move(*key), .previous = std::move(*previous)},
      .policy = std::move(*policy),
      .leeway = std::chrono::duration_cast<std::chrono::seconds>(s.auth_clock_skew)});
}

// New tokens are signed with the current key, not the previous one. main calls this before it
// moves `access` into the router.
std::optional<controllers::LoginTokens> LoginTokenOptions(const config::Settings& s,
                                                          const auth::Settings& access) {
  return controllers::LoginTokens{
      .key = access.keys.current,
      .lifetime = std::chrono::duration_cast<std::chrono::seconds>(s.auth_token_lifetime)};
}

// The trusted_proxies text must be one that Parse accepts, because its result is dereferenced
// directly.
http::Settings EngineOptions(const config::Settings& s) {
  return http::Settings{
      .max_body_bytes = s.max_body_bytes,
      .header_timeout = s.header_timeout,
      .idle_timeout = s.idle_timeout,
      .shutdown_grace = s.shutdown_grace,
      .max_connections = s.max_connections,
      .max_pending_answer_bytes = s.max_pending_answer_bytes,
      .max_pending_body_bytes = s.max_pending_body_bytes,
      .compress_min_bytes = s.compress_min_bytes,
      .trusted_proxies = *TrustedProxies::Parse(s.trusted_proxies),
      .listen_address = s.listen_address,
      .port = s.port,
      .admin = AdminOptions(s),
      .access_log_request_id = s.access_log_request_id,
  };
}

// The loop count comes from the HTTP engine and not from a setting, so that the pool is sized for
// the same I/O threads that use it.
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
      .read_conninfo = config::ReadConnectionString(s),
  };
}

controllers::ListSettings ListOptions(const config::Settings& s) {
  return controllers::ListSettings{.max_limit = s.list_max_limit};
}

controllers::LoginThrottleSettings LoginThrottleOptions(const config::Settings& s) {
  return controllers::LoginThrottleSettings{
      .per_cpf = {.attempts = s.login_cpf_failures, .window = s.login_cpf_window},
      .per_address = {.attempts = s.login_address_failures, .window = s.login_address_window},
      .entries = s.login_throttle_entries,
  };
}

}  // namespace api::options
