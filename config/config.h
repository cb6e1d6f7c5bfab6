// Start-up configuration: the .env file, the environment and the database connection string.
#pragma once

#include <string>
#include <string_view>

#include "config/settings.h"
#include "internal/common/error.h"
#include "internal/console/mode.h"

namespace api::config {

// What start-up learns before it prints anything.
struct StartUp {
  std::string api_mode;      // API_MODE as the process started (a .env file cannot set it)
  Status env_file;           // how loading ./.env went; a failure names the folder and the fix
  Mode mode = Mode::kDebug;  // the mode it names
};

// Notes API_MODE, loads ./.env into the environment (the environment wins) and sets the
// console's log format from LOG_FORMAT, so that every line from here on takes that form. Ends
// the process with status 1 and a line on standard error when API_MODE names no mode; a .env
// that cannot be loaded is left for Load to report.
StartUp Begin();

// The mode API_MODE names in the environment as it stands. Ends the process with status 1 and a
// line on standard error when it names none.
Mode ModeAtStart();

// Sets the console's log format from LOG_FORMAT in the environment: JSON for "json", else text.
void UseLogFormatOfEnvironment();

// Reads every setting and writes a warning line on standard error for each value that does not
// read. Ends the process with an error line on standard error and exit status 1 when .env could
// not be loaded or a setting the service cannot start without does not read.
Settings Load(const StartUp& start);
// Begin, then Load.
Settings Load();

// Every setting from the environment as it stands, with a warning line for each value that does
// not read, and Load's end for one that must; no .env is loaded.
Settings FromEnvironment();

// The connection string of the sessions that write: with several hosts in DB_HOST, libpq is
// asked for the one that takes writes (target_session_attrs=read-write); with one, as it is.
std::string ConnectionString(const Settings& settings);
// The connection string of the sessions that only read: empty unless DB_READ_FROM is standby;
// then a standby of the list, the primary when none is up (target_session_attrs=prefer-standby).
std::string ReadConnectionString(const Settings& settings);

// A keyword/value connection string carrying each non-empty setting literally in single quotes,
// ending in sslmode=<sslmode>. Empty settings are left out, so the client's defaults apply.
std::string BuildConnectDBUrl(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view dbname, std::string_view password,
                              std::string_view sslmode = "disable",
                              std::string_view sslrootcert = "");

}  // namespace api::config
