// Start-up configuration: the .env file, the environment and the database connection string.
#pragma once

#include <string>

namespace api::config {

// The keyword/value connection string built by Load; empty before. Read-only once serving starts.
extern std::string ConnectDBUrl;

// Loads ./.env into the environment (the environment wins), then builds ConnectDBUrl from
// DB_HOST, DB_PORT, DB_USER, DB_NAME and DB_PASSWORD. Ends the process with a fatal line on
// standard error and exit status 1 when .env cannot be loaded.
void Load();

}  // namespace api::config
