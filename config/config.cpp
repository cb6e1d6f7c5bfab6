#include "config/config.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/console/console.h"
#include "internal/dotenv/dotenv.h"

namespace api::config {
namespace {

// `value` in single quotes, with `\` and `'` escaped by a backslash.
std::string QuotedValue(std::string_view value) {
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

// Writes `line` (as JSON: `message`, at level fatal) whole on standard error, after whatever
// the console still holds, and ends the process with status 1.
[[noreturn]] void ExitWith(const std::string& line, std::string_view message) {
  FlushConsole(std::chrono::seconds(1));
  LogStderr({Level::kFatal, line, message});
  FlushConsole(std::chrono::seconds(1));
  std::exit(1);
}

// `text` in the console's error form, then the end of the process with status 1.
[[noreturn]] void Stop(std::string_view text) {
  PrintError(text);
  FlushConsole(std::chrono::seconds(1));
  std::exit(1);
}

// Loads .env from the working directory. A failure names the folder, and a missing file what to
// do about it.
Status LoadEnvFile() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string folder = fs::current_path(ec).string();
  const Status loaded = dotenv::LoadDotenv(".env");
  if (loaded) return loaded;
  if (fs::exists(".env", ec)) return Fail(fmt::format("{} (in {})", loaded.error().text, folder));
  return Fail(fmt::format(
      "no .env in {}: copy env.example (deploy/ in the sources, share/imobiliaria-api/ where the "
      "service is installed) to {}/.env and set the database there",
      folder, folder));
}

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Settings ReadOrStop(const Lookup& lookup) {
  std::vector<std::string> warnings;
  Result<Settings> settings = ReadSettings(lookup, warnings);
  for (const std::string& w : warnings) PrintWarning(w);
  if (!settings) Stop(settings.error().text);
  return *std::move(settings);
}

}  // namespace

std::string BuildConnectDBUrl(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view dbname, std::string_view password,
                              std::string_view sslmode, std::string_view sslrootcert) {
  const std::pair<const char*, std::string_view> settings[] = {
      {"host", host},         {"port", port},
      {"user", user},         {"dbname", dbname},
      {"password", password}, {"sslrootcert", sslrootcert},
  };
  std::string url;
  for (const auto& [keyword, value] : settings) {
    if (value.empty()) continue;
    url += keyword;
    url += '=';
    url += QuotedValue(value);
    url += ' ';
  }
  url += "sslmode=";
  url += sslmode;
  return url;
}

Mode ModeAtStart() {
  const auto mode = ModeNamed(EnvOrEmpty("API_MODE"));
  if (mode) return *mode;
  ExitWith("[api-debug] " + mode.error().text + "\n", mode.error().text);
}

void UseLogFormatOfEnvironment() {
  SetLogFormat(EnvOrEmpty("LOG_FORMAT") == "json" ? LogFormat::kJson : LogFormat::kText);
}

StartUp Begin() {
  StartUp start{.api_mode = EnvOrEmpty("API_MODE"), .env_file = LoadEnvFile()};
  UseLogFormatOfEnvironment();
  const auto mode = ModeNamed(start.api_mode);
  if (!mode) ExitWith("[api-debug] " + mode.error().text + "\n", mode.error().text);
  start.mode = *mode;
  return start;
}

Settings Load(const StartUp& start) {
  if (!start.env_file) Stop(start.env_file.error().text);
  return ReadOrStop([&](const char* name) -> const char* {
    return std::string_view(name) == "API_MODE" ? start.api_mode.c_str() : std::getenv(name);
  });
}

Settings Load() { return Load(Begin()); }

Settings FromEnvironment() {
  return ReadOrStop([](const char* name) -> const char* { return std::getenv(name); });
}

std::string ConnectionString(const Settings& s) {
  std::string conninfo = BuildConnectDBUrl(s.db_host, s.db_port, s.db_user, s.db_name,
                                           s.db_password, s.db_sslmode, s.db_sslrootcert);
  // One server (a pooler among them) is taken as it is: the check would cost nothing there,
  // but asks a pooler for a setting it may not pass on.
  if (s.db_host.find(',') != std::string::npos) conninfo += " target_session_attrs=read-write";
  return conninfo;
}

std::string ReadConnectionString(const Settings& s) {
  if (s.db_read_from != "standby") return "";
  return BuildConnectDBUrl(s.db_host, s.db_port, s.db_user, s.db_name, s.db_password,
                           s.db_sslmode, s.db_sslrootcert) +
         " target_session_attrs=prefer-standby";
}

}  // namespace api::config
