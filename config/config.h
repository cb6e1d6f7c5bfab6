// Start-up configuration: the .env file, the environment and the database connection string.
#pragma once

#include <string>
#include <string_view>

namespace api::config {

// The keyword/value connection string built by Load; empty before. Read-only once serving starts.
extern std::string ConnectDBUrl;

// Loads ./.env into the environment (the environment wins), then builds ConnectDBUrl from
// DB_HOST, DB_PORT, DB_USER, DB_NAME and DB_PASSWORD. Ends the process with a fatal line on
// standard error and exit status 1 when .env cannot be loaded.
void Load();

// A keyword/value connection string carrying each non-empty setting literally in single quotes,
// ending in sslmode=disable. Empty settings are left out, so the client's defaults apply.
std::string BuildConnectDBUrl(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view dbname, std::string_view password);

}  // namespace api::config
