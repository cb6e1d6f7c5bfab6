#include "internal/http/settings.h"

#include <sys/resource.h>

#include <algorithm>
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

// As Number, but the complaint names the value used instead.
uint64_t NumberOr(const char* name, uint64_t minimum, uint64_t maximum, uint64_t fallback,
                  std::vector<std::string>& warnings) {
  std::vector<std::string> complaints;
  const std::optional<uint64_t> value = Number(name, minimum, maximum, complaints);
  for (std::string& complaint : complaints) {
    complaint.replace(complaint.rfind("the default"), std::string::npos, std::to_string(fallback));
    warnings.push_back(std::move(complaint));
  }
  return value.value_or(fallback);
}

}  // namespace

size_t DefaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const uint64_t descriptors = limit.rlim_max == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_max;
  return std::max<size_t>(1, static_cast<size_t>(descriptors / 8 * 7));
}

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
  s.max_connections =
      NumberOr("MAX_CONNECTIONS", 1, 100'000'000, DefaultMaxConnections(), warnings);
  s.max_pending_answer_bytes = NumberOr("MAX_PENDING_ANSWER_BYTES", 1, uint64_t{1} << 40,
                                        s.max_pending_answer_bytes, warnings);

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
