#include "internal/http/settings.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace api::http {
namespace {

constexpr std::string_view kDefaultTrustedProxies = "127.0.0.1,::1";

std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A whole number in [minimum, maximum] from the variable, when it is set and reads.
std::optional<uint64_t> Number(const char* name, uint64_t minimum, uint64_t maximum,
                               std::vector<std::string>& warnings) {
  const std::string_view text = Env(name);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= minimum &&
      value <= maximum) {
    return value;
  }
  warnings.push_back(std::string(name) + "=\"" + std::string(text) +
                     "\" is not a whole number from " + std::to_string(minimum) + " to " +
                     std::to_string(maximum) + "; using the default");
  return std::nullopt;
}

}  // namespace

Settings SettingsFromEnvironment(std::vector<std::string>& warnings) {
  Settings s;
  if (auto n = Number("HANDLER_THREADS", 1, 4096, warnings)) s.handler_threads = *n;
  if (auto n = Number("MAX_PENDING_REQUESTS", 0, 1'000'000, warnings)) s.max_pending_requests = *n;
  if (auto n = Number("QUEUE_TIMEOUT_MS", 1, 86'400'000, warnings))
    s.queue_timeout = std::chrono::milliseconds(*n);
  if (auto n = Number("MAX_BODY_BYTES", 0, uint64_t{1} << 40, warnings)) s.max_body_bytes = *n;
  if (auto n = Number("HEADER_TIMEOUT_MS", 1, 86'400'000, warnings))
    s.header_timeout = std::chrono::milliseconds(*n);
  if (auto n = Number("IDLE_TIMEOUT_MS", 1, 86'400'000, warnings))
    s.idle_timeout = std::chrono::milliseconds(*n);
  if (auto n = Number("SHUTDOWN_GRACE_MS", 0, 86'400'000, warnings))
    s.shutdown_grace = std::chrono::milliseconds(*n);

  std::string_view proxies = Env("TRUSTED_PROXIES");
  if (proxies.empty()) proxies = kDefaultTrustedProxies;
  auto trusted = TrustedProxies::Parse(proxies);
  if (!trusted) {
    warnings.push_back("TRUSTED_PROXIES: " + trusted.error().text + "; using \"" +
                       std::string(kDefaultTrustedProxies) + "\"");
    trusted = TrustedProxies::Parse(kDefaultTrustedProxies);
  }
  s.trusted_proxies = *trusted;
  return s;
}

}  // namespace api::http
