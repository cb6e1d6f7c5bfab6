// Start-up configuration: the .env file, the environment and the database connection string.
#pragma once

#include <string>
#include <string_view>

namespace api::config {

// The keyword/value connection string built by Load; empty before. Read-only once serving starts.
extern std::string ConnectDBUrl;

// Loads ./.env into the environment (the environment wins), then builds ConnectDBUrl from
// DB_HOST, DB_PORT, DB_USER, DB_NAME, DB_PASSWORD, DB_SSLMODE and DB_SSLROOTCERT. Ends the
// process with a fatal line on standard error and exit status 1 when .env cannot be loaded.
// An unknown DB_SSLMODE gets a warning line and the strictest mode, verify-full.
void Load();

// The TLS modes DB_SSLMODE accepts, as the client library names them.
bool IsSslMode(std::string_view mode);

// A keyword/value connection string carrying each non-empty setting literally in single quotes,
// ending in sslmode=<sslmode>. Empty settings are left out, so the client's defaults apply.
std::string BuildConnectDBUrl(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view dbname, std::string_view password,
                              std::string_view sslmode = "disable",
                              std::string_view sslrootcert = "");

}  // namespace api::config
