#include "internal/http/settings.h"

#include <arpa/inet.h>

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
                               uint64_t fallback, std::vector<std::string>& warnings) {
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
                     std::to_string(maximum) + "; using " + std::to_string(fallback));
  return std::nullopt;
}

// An IP address without brackets, or "localhost"; nullopt when it is neither.
std::optional<std::string> ListenAddressOf(std::string_view text) {
  if (text == "localhost") return "127.0.0.1";
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string address(text);
  in6_addr scratch{};
  if (::inet_pton(AF_INET, address.c_str(), &scratch) == 1 ||
      ::inet_pton(AF_INET6, address.c_str(), &scratch) == 1) {
    return address;
  }
  return std::nullopt;
}

}  // namespace

Settings SettingsFromEnvironment(std::vector<std::string>& warnings) {
  Settings s;
  const auto count = [&](const char* name, uint64_t minimum, uint64_t maximum, auto& field) {
    if (auto n = Number(name, minimum, maximum, field, warnings)) field = *n;
  };
  const auto millis = [&](const char* name, uint64_t minimum, std::chrono::milliseconds& field) {
    const auto current = static_cast<uint64_t>(field.count());
    if (auto n = Number(name, minimum, 86'400'000, current, warnings)) {
      field = std::chrono::milliseconds(*n);
    }
  };
  count("HANDLER_THREADS", 1, 4096, s.handler_threads);
  count("MAX_PENDING_REQUESTS", 0, 1'000'000, s.max_pending_requests);
  millis("QUEUE_TIMEOUT_MS", 1, s.queue_timeout);
  count("MAX_BODY_BYTES", 0, uint64_t{1} << 40, s.max_body_bytes);
  millis("HEADER_TIMEOUT_MS", 1, s.header_timeout);
  millis("IDLE_TIMEOUT_MS", 1, s.idle_timeout);
  millis("SHUTDOWN_GRACE_MS", 0, s.shutdown_grace);

  if (const std::string_view listen = Env("LISTEN_ADDRESS"); !listen.empty()) {
    if (auto address = ListenAddressOf(listen)) {
      s.listen_address = *address;
    } else {
      warnings.push_back("LISTEN_ADDRESS=\"" + std::string(listen) +
                         "\" is not an IP address; using 127.0.0.1");
      s.listen_address = "127.0.0.1";
    }
  }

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
