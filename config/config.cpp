#include "config/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/dotenv/dotenv.h"

namespace api::config {

std::string ConnectDBUrl;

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

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Writes "YYYY/MM/DD hh:mm:ss <text>" in local time as one line on standard error and exits 1.
[[noreturn]] void Fatal(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  const std::string line = std::string(stamp, stampLength) + text + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

void Warn(const std::string& text) {
  const std::string line = "[api] [WARNING] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

constexpr std::string_view kSslModes[] = {"disable", "allow", "prefer",
                                          "require", "verify-ca", "verify-full"};

std::string SslModeSetting() {
  const std::string mode = EnvOrEmpty("DB_SSLMODE");
  if (mode.empty()) return "disable";
  if (IsSslMode(mode)) return mode;
  Warn("DB_SSLMODE=\"" + mode +
       "\" is not one of disable, allow, prefer, require, verify-ca, verify-full; using verify-full");
  return "verify-full";
}

}  // namespace

bool IsSslMode(std::string_view mode) {
  return std::ranges::find(kSslModes, mode) != std::end(kSslModes);
}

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

void Load() {
  if (const auto loaded = dotenv::LoadDotenv(".env"); !loaded) Fatal(loaded.error().text);
  ConnectDBUrl =
      BuildConnectDBUrl(EnvOrEmpty("DB_HOST"), EnvOrEmpty("DB_PORT"), EnvOrEmpty("DB_USER"),
                        EnvOrEmpty("DB_NAME"), EnvOrEmpty("DB_PASSWORD"), SslModeSetting(),
                        EnvOrEmpty("DB_SSLROOTCERT"));
}

}  // namespace api::config
