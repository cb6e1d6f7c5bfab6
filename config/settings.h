// Every setting of the service, read once at start (after .env was loaded), with its default next
// to it: the one place the service's defaults are written. The layers' own option structs are
// filled from this one by cmd/api/options.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/console/mode.h"

namespace api::config {

using std::chrono::milliseconds;

// 7/8 of the descriptor limit the process may raise itself to (its hard limit), leaving the
// rest to database sessions and files.
size_t DefaultMaxConnections();

// 1/16 of physical memory (at least 16 MiB): room for request bodies being received.
uint64_t DefaultBodyBytes();

// An IP address without brackets, or "localhost" (127.0.0.1), as a listener takes it; nullopt
// when the text is neither.
std::optional<std::string> ListenAddressOf(std::string_view text);

struct Settings {
  // The PostgreSQL server. An empty one is left to libpq's defaults and PG* variables.
  std::string db_host;      // DB_HOST
  std::string db_port;      // DB_PORT
  std::string db_user;      // DB_USER
  std::string db_name;      // DB_NAME
  std::string db_password;  // DB_PASSWORD; never shown in a warning
  // TLS to the database: one of kSslModes; an unknown value gets verify-full.
  std::string db_sslmode = "disable";  // DB_SSLMODE
  std::string db_sslrootcert;          // DB_SSLROOTCERT; empty: the client library's default
  // DB_READ_FROM: primary (every statement on the primary's sessions), or standby (reads on
  // sessions of their own, opened on a standby of the DB_HOST list, the primary when none is up).
  std::string db_read_from = "primary";

  // Listening.
  std::string port;  // PORT; empty: 8080 (checked when the listener opens)
  // LISTEN_ADDRESS: one IP address ("localhost" is 127.0.0.1); empty: all interfaces. One that
  // does not read becomes 127.0.0.1, never every interface.
  std::string listen_address;
  // ADMIN_PORT: 0 to 65535 (0: any free port); empty: no admin listener. Any other value stops
  // the start, as a PORT that cannot be listened on does.
  std::string admin_port;
  std::string admin_address = "127.0.0.1";  // ADMIN_ADDRESS
  // API_MODE: debug, release or test; read from the environment only, before .env.
  std::string api_mode = "debug";
  // TRUSTED_PROXIES: IPs and CIDR ranges, comma-separated, or "*" for every peer.
  std::string trusted_proxies = "127.0.0.1,::1";

  // The console.
  // LOG_FORMAT: text, or json (one JSON object per line); taken at start, before .env's other
  // settings are read (config::Begin), so that their warnings take its form too.
  std::string log_format = "text";
  bool access_log_request_id = false;  // ACCESS_LOG_REQUEST_ID: the request id in access lines

  // The line in front of the password threads.
  size_t max_pending_requests = 1024;        // MAX_PENDING_REQUESTS, 0 to 1000000
  milliseconds queue_timeout{10'000};        // QUEUE_TIMEOUT_MS

  // The database pool (see database::PoolSettings).
  size_t db_pool_size = 16;                  // DB_POOL_SIZE, 0 to 10000
  milliseconds db_pool_wait{5'000};          // DB_POOL_WAIT_MS
  bool db_statement_cache = true;            // DB_STATEMENT_CACHE
  size_t db_pipeline_depth = 8;              // DB_PIPELINE_DEPTH, 0 (read as 1) to 10000
  milliseconds db_stuck{20};                 // DB_STUCK_MS
  size_t db_pool_overflow = 0;               // DB_POOL_OVERFLOW, 0 to 10000
  milliseconds db_connect_timeout{10'000};   // DB_CONNECT_TIMEOUT_MS; 0: none
  milliseconds db_statement_timeout{0};      // DB_STATEMENT_TIMEOUT_MS; 0: off

  // Clients.
  uint64_t max_body_bytes = 1 << 20;         // MAX_BODY_BYTES
  milliseconds header_timeout{10'000};       // HEADER_TIMEOUT_MS
  milliseconds idle_timeout{60'000};         // IDLE_TIMEOUT_MS
  // MAX_CONNECTIONS: 7/8 of the descriptor hard limit.
  size_t max_connections = DefaultMaxConnections();
  uint64_t max_pending_answer_bytes = 256u << 20;  // MAX_PENDING_ANSWER_BYTES
  // MAX_PENDING_BODY_BYTES: 1/16 of the machine's memory.
  uint64_t max_pending_body_bytes = DefaultBodyBytes();
  milliseconds shutdown_grace{10'000};       // SHUTDOWN_GRACE_MS

  // Lists.
  uint64_t list_max_limit = 1000;            // LIST_MAX_LIMIT, 1 to 1000000: the largest page
  // COMPRESS_MIN_BYTES: list answers of at least this many bytes go out compressed to clients that
  // accept gzip or zstd.
  uint64_t compress_min_bytes = 2048;

  // Login throttling: failed logins allowed per CPF and per client address in a window (0: no
  // limit), and the most CPFs and addresses each count is kept for.
  uint64_t login_cpf_failures = 10;           // LOGIN_CPF_FAILURES
  milliseconds login_cpf_window{900'000};     // LOGIN_CPF_WINDOW_MS
  uint64_t login_address_failures = 100;      // LOGIN_ADDRESS_FAILURES
  milliseconds login_address_window{60'000};  // LOGIN_ADDRESS_WINDOW_MS
  size_t login_throttle_entries = 100'000;    // LOGIN_THROTTLE_ENTRIES, 1 to 10000000

  // Access control. AUTH: off, or token (a successful login returns a signed token, and routes
  // want one as AUTH_POLICY says).
  std::string auth = "off";
  // The HMAC key, as text or in a file (its whole content); the previous one is still taken
  // for tokens it signed, for a rotation. Never shown in a warning.
  std::string auth_key;                         // AUTH_KEY
  std::string auth_key_file;                    // AUTH_KEY_FILE
  std::string auth_previous_key;                // AUTH_PREVIOUS_KEY
  std::string auth_previous_key_file;           // AUTH_PREVIOUS_KEY_FILE
  milliseconds auth_token_lifetime{3'600'000};  // AUTH_TOKEN_LIFETIME_MS
  milliseconds auth_clock_skew{60'000};         // AUTH_CLOCK_SKEW_MS
  // AUTH_POLICY: "METHOD /route=roles" entries separated by ";", "*" for the other routes; roles
  // are public, funcionario and cliente, separated by ",".
  std::string auth_policy =
      "POST /Login=public;GET /condominio/listar=public;GET /imovel/listar=public;"
      "GET /imovel/buscar/:id=public;*=funcionario";
};

inline constexpr std::string_view kAuthModes[] = {"off", "token"};
inline constexpr std::string_view kReadFrom[] = {"primary", "standby"};

// The TLS modes DB_SSLMODE accepts, as the client library names them.
inline constexpr std::string_view kSslModes[] = {"disable", "allow", "prefer",
                                                 "require", "verify-ca", "verify-full"};

// getenv's shape: a variable's value, or nullptr when it is not set.
using Lookup = std::function<const char*(const char*)>;

// Reads every setting through `lookup`. Unset or empty variables keep their defaults; a value
// that does not read does too (or takes the value its setting names for that case), and a
// warning naming the value used is added to `warnings`. Fails, naming the value, when one the
// service cannot start without does not read (ADMIN_PORT).
Result<Settings> ReadSettings(const Lookup& lookup, std::vector<std::string>& warnings);

// A setting's name and its default as the operator's documentation words it.
struct Documented {
  std::string name;
  std::string default_text;
};
// Every setting, in the order ReadSettings reads them.
std::vector<Documented> DocumentedSettings();

// The process's mode named by API_MODE's text (empty: debug), or why it is none.
Result<Mode> ModeNamed(std::string_view text);

}  // namespace api::config
