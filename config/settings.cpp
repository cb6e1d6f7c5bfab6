/*
 * Fills a Settings struct from a lookup of variables by name. ReadEach is the single list of
 * settings: for each one it calls a Reader rule that looks the value up, checks it and then stores
 * it, falls back with a warning, or records a failure. ReadSettings runs that list over the
 * caller's lookup, and DocumentedSettings runs it over a lookup that finds nothing, which leaves
 * just the names and defaults. A default is whatever the field holds before its rule runs, so each
 * run needs a fresh Settings.
 */
#include "config/settings.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "internal/common/ip_address.h"
#include "internal/common/text.h"

namespace api::config {
namespace {

constexpr uint64_t kDayInMs = 86'400'000;

// Reads settings one by one through a lookup, with one rule per kind of value, and notes each
// setting's name and default (the value its field holds before it is read).
class Reader {
 public:
  // Both arguments are kept by reference and must outlive the Reader.
  Reader(const Lookup& lookup, std::vector<std::string>& warnings)
      : lookup_(lookup), warnings_(warnings) {}

  const std::vector<Documented>& documented() const { return documented_; }
  // The first value that Required could not take.
  const std::optional<std::string>& failure() const { return failure_; }

  // A whole number in [minimum, maximum].
  template <class Int>
  void Number(const char* name, uint64_t minimum, uint64_t maximum, Int& field,
              std::string_view documented_default = {}) {
    // Taken before the reading: it is the default to document and the value a warning names as
    // used. documented_default replaces it in the documentation only, for defaults that depend on
    // the machine.
    const std::string current = std::to_string(field);
    const std::string_view text = Read(name, documented_default.empty() ? current
                                                                        : documented_default);
    if (text.empty()) return;
    if (auto n = WholeNumber(text, minimum, maximum)) {
      // The cast loses nothing as long as the caller's maximum fits Int.
      field = static_cast<Int>(*n);
    } else {
      Complain(name, text, fmt::format("a whole number from {} to {}", minimum, maximum), current);
    }
  }

  // Whole milliseconds in [minimum, a day].
  void Duration(const char* name, uint64_t minimum, milliseconds& field) {
    // Goes through Number on a plain count, so an unset or bad value writes the old count back: 10
    // s is handed over as 10000 and stays 10000.
    auto ms = static_cast<uint64_t>(field.count());
    Number(name, minimum, kDayInMs, ms);
    field = milliseconds(ms);
  }

  // on/off, true/false, yes/no, 1/0, in any letter case.
  void Switch(const char* name, bool& field) {
    const std::string_view text = Read(name, field ? "on" : "off");
    if (text.empty()) return;
    const std::string lower = AsciiLower(text);
    if (lower == "on" || lower == "true" || lower == "yes" || lower == "1") {
      field = true;
    } else if (lower == "off" || lower == "false" || lower == "no" || lower == "0") {
      field = false;
    } else {
      Complain(name, text, "on or off", field ? "on" : "off");
    }
  }

  // Any text; `when_empty` says what an empty one means.
  void Text(const char* name, std::string& field, std::string_view when_empty) {
    // Text neither warns nor fails, so the value is never quoted in a message. Passwords and keys
    // rely on this; the other rules can print what they were given.
    const std::string_view text = Read(name, field.empty() ? when_empty : field);
    if (!text.empty()) field = text;
  }

  // Text that `read` turns into the value kept (nullopt: it does not read, and the field becomes
  // `fallback`, described by `expected` and `used`).
  template <class Read>
  void Checked(const char* name, std::string& field, std::string_view when_empty, Read read,
               std::string_view expected, std::string_view fallback, std::string_view used) {
    // The template parameter Read hides the member function of that name, so this-> is needed to
    // reach it.
    const std::string_view text = this->Read(name, field.empty() ? when_empty : field);
    if (text.empty()) return;
    if (std::optional<std::string> value = read(text)) {
      field = *value;
    } else {
      Complain(name, text, expected, used);
      // The fallback need not be the default: DB_SSLMODE starts as disable, but "requires" turns
      // it into verify-full.
      field = fallback;
    }
  }

  // Text that `read` must take: one it does not is the failure of the whole reading.
  template <class Read>
  void Required(const char* name, std::string& field, std::string_view when_empty, Read read,
                std::string_view expected) {
    const std::string_view text = this->Read(name, field.empty() ? when_empty : field);
    if (text.empty()) return;
    if (std::optional<std::string> value = read(text)) {
      field = *value;
    } else if (!failure_) {
      // Only the first failure is kept, and reading goes on, so later settings still give their
      // warnings.
      failure_ = fmt::format("{}=\"{}\" is not {}", name, text, expected);
    }
  }

  // One of `choices`; anything else becomes `fallback`.
  template <size_t N>
  void Choice(const char* name, std::string& field, const std::string_view (&choices)[N],
              std::string_view fallback) {
    const auto one_of = [&](std::string_view text) -> std::optional<std::string> {
      // The match is exact, case included, unlike Switch: "Require" is not require.
      if (std::ranges::find(choices, text) == std::end(choices)) return std::nullopt;
      return std::string(text);
    };
    Checked(name, field, field, one_of, fmt::format("one of {}", fmt::join(choices, ", ")),
            fallback, fallback);
  }

  // A comma-separated list that `check` reads whole; when an item does not read, the warning
  // names that item and the field keeps its default.
  template <class Check>
  void List(const char* name, std::string& field, Check check) {
    const std::string_view text = Read(name, field);
    if (text.empty()) return;
    if (const Status read = check(text); !read) {
      warnings_.push_back(fmt::format("{}: {}; using \"{}\"", name, read.error().text, field));
      return;
    }
    field = text;
  }

 private:
  // Notes the default before looking the value up, so documented_ follows the order of ReadEach.
  // Unset and empty both return an empty view, which the rules take as no value. The view points
  // into the lookup's own memory; each rule finishes with it before the next Read.
  std::string_view Read(const char* name, std::string_view default_text) {
    documented_.push_back(Documented{name, std::string(default_text)});
    const char* value = lookup_(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
  }

  static std::optional<uint64_t> WholeNumber(std::string_view text, uint64_t minimum,
                                             uint64_t maximum) {
    uint64_t value = 0;
    // from_chars skips no blanks and takes no sign for an unsigned type; overflow sets ec. The end
    // check refuses leftovers: "12x" parses 12 and stops at x.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < minimum || value > maximum) return std::nullopt;
    return value;
  }

  // The one form of a warning: NAME="value" is not <expected>; using <used>.
  void Complain(const char* name, std::string_view text, std::string_view expected,
                std::string_view used) {
    warnings_.push_back(fmt::format("{}=\"{}\" is not {}; using {}", name, text, expected, used));
  }

  const Lookup& lookup_;
  std::vector<std::string>& warnings_;
  std::vector<Documented> documented_;
  std::optional<std::string> failure_;
};

// Whether the admin listener can take `text` as its address (IPv4 or IPv6).
bool IsIpAddress(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

// Checks the number but returns the text as given. 0 passes and 65536 does not.
std::optional<std::string> PortNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> AdminAddress(std::string_view text) {
  if (!IsIpAddress(std::string(text))) return std::nullopt;
  return std::string(text);
}

// ModeNamed lists these in its error but compares against its own literals, so a new mode needs a
// branch there too.
constexpr std::string_view kModes[] = {"debug", "release", "test"};
constexpr std::string_view kLogFormats[] = {"text", "json"};

// Every setting, in one place: its name, its rule, and (through the field) its default.
void ReadEach(Reader& r, Settings& s) {
  r.Text("DB_HOST", s.db_host, "none");
  r.Text("DB_PORT", s.db_port, "none");
  r.Text("DB_USER", s.db_user, "none");
  r.Text("DB_NAME", s.db_name, "none");
  r.Text("DB_PASSWORD", s.db_password, "none");
  r.Choice("DB_SSLMODE", s.db_sslmode, kSslModes, "verify-full");
  r.Text("DB_SSLROOTCERT", s.db_sslrootcert, "the client library's default");
  r.Choice("DB_READ_FROM", s.db_read_from, kReadFrom, "primary");
  r.Text("PORT", s.port, "8080");
  const std::string admin_default = s.admin_address;
  r.Checked("ADMIN_ADDRESS", s.admin_address, "", AdminAddress, "an IP address", admin_default,
            admin_default);
  r.Required("ADMIN_PORT", s.admin_port, "none", PortNumber, "a port number from 0 to 65535");
  r.Choice("API_MODE", s.api_mode, kModes, "debug");
  r.Choice("LOG_FORMAT", s.log_format, kLogFormats, "text");
  r.Switch("ACCESS_LOG_REQUEST_ID", s.access_log_request_id);
  r.Number("MAX_PENDING_REQUESTS", 0, 1'000'000, s.max_pending_requests);
  r.Duration("QUEUE_TIMEOUT_MS", 1, s.queue_timeout);
  r.Number("DB_POOL_SIZE", 0, 10'000, s.db_pool_size);
  r.Duration("DB_POOL_WAIT_MS", 0, s.db_pool_wait);
  r.Switch("DB_STATEMENT_CACHE", s.db_statement_cache);
  r.Number("DB_PIPELINE_DEPTH", 0, 10'000, s.db_pipeline_depth);
  // 0 is within the range above, so it is raised without a warning.
  s.db_pipeline_depth = std::max<size_t>(s.db_pipeline_depth, 1);  // 0 would let nothing through
  r.Duration("DB_STUCK_MS", 0, s.db_stuck);
  r.Number("DB_POOL_OVERFLOW", 0, 10'000, s.db_pool_overflow);
  r.Duration("DB_CONNECT_TIMEOUT_MS", 0, s.db_connect_timeout);
  r.Duration("DB_STATEMENT_TIMEOUT_MS", 0, s.db_statement_timeout);
  r.Number("MAX_BODY_BYTES", 0, uint64_t{1} << 40, s.max_body_bytes);
  r.Duration("HEADER_TIMEOUT_MS", 1, s.header_timeout);
  r.Duration("IDLE_TIMEOUT_MS", 1, s.idle_timeout);
  // The default differs between machines, so the documentation gets these words; a warning still
  // names the number.
  r.Number("MAX_CONNECTIONS", 1, 100'000'000, s.max_connections,
           "7/8 of the descriptor hard limit");
  r.Number("MAX_PENDING_ANSWER_BYTES", 1, uint64_t{1} << 40, s.max_pending_answer_bytes);
  r.Number("MAX_PENDING_BODY_BYTES", 1, uint64_t{1} << 40, s.max_pending_body_bytes,
           "1/16 of physical memory");
  r.Duration("SHUTDOWN_GRACE_MS", 0, s.shutdown_grace);
  r.Number("LIST_MAX_LIMIT", 1, 1'000'000, s.list_max_limit);
  r.Number("COMPRESS_MIN_BYTES", 0, uint64_t{1} << 40, s.compress_min_bytes);
  r.Number("LOGIN_CPF_FAILURES", 0, 1'000'000, s.login_cpf_failures);
  r.Duration("LOGIN_CPF_WINDOW_MS", 1, s.login_cpf_window);
  r.Number("LOGIN_ADDRESS_FAILURES", 0, 1'000'000, s.login_address_failures);
  r.Duration("LOGIN_ADDRESS_WINDOW_MS", 1, s.login_address_window);
  r.Number("LOGIN_THROTTLE_ENTRIES", 1, 10'000'000, s.login_throttle_entries);
  r.Choice("AUTH", s.auth, kAuthModes, "off");
  r.Text("AUTH_KEY", s.auth_key, "none");
  r.Text("AUTH_KEY_FILE", s.auth_key_file, "none");
  r.Text("AUTH_PREVIOUS_KEY", s.auth_previous_key, "none");
  r.Text("AUTH_PREVIOUS_KEY_FILE", s.auth_previous_key_file, "none");
  r.Duration("AUTH_TOKEN_LIFETIME_MS", 1'000, s.auth_token_lifetime);
  r.Duration("AUTH_CLOCK_SKEW_MS", 0, s.auth_clock_skew);
  r.Text("AUTH_POLICY", s.auth_policy, "");
  r.Checked("LISTEN_ADDRESS", s.listen_address, "all interfaces", ListenAddressOf,
            "an IP address", "127.0.0.1", "127.0.0.1");
  // Parse is used here only to check the text; its result is dropped and the field keeps the text.
  r.List("TRUSTED_PROXIES", s.trusted_proxies, [](std::string_view text) -> Status {
    const auto trusted = TrustedProxies::Parse(text);
    return trusted ? Ok() : std::unexpected(trusted.error());
  });
}

}  // namespace

std::optional<std::string> ListenAddressOf(std::string_view text) {
  if (text == "localhost") return "127.0.0.1";
  // "[::1]" has 5 characters, and substr(1, 3) leaves "::1". The size check keeps a bare "[]" from
  // matching.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a terminated string, which a string_view does not promise; in6_addr has room
  // for either family.
  const std::string address(text);
  in6_addr scratch{};
  if (::inet_pton(AF_INET, address.c_str(), &scratch) == 1 ||
      ::inet_pton(AF_INET6, address.c_str(), &scratch) == 1) {
    return address;
  }
  return std::nullopt;
}

uint64_t DefaultBodyBytes() {
  constexpr uint64_t kLeast = 16u << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it cannot tell, and the floor is used then. With 8 GiB a sixteenth is
  // 512 MiB; below 256 MiB of memory the floor of 16 MiB wins.
  if (pages <= 0 || page_size <= 0) return kLeast;
  return std::max(kLeast, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 16);
}

size_t DefaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const uint64_t descriptors = limit.rlim_max == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_max;
  // Dividing first cannot overflow: 1048576 / 8 * 7 is 917504. A limit under 8 divides to 0, so
  // the result is raised to 1, the least MAX_CONNECTIONS accepts.
  return std::max<size_t>(1, static_cast<size_t>(descriptors / 8 * 7));
}

Result<Settings> ReadSettings(const Lookup& lookup, std::vector<std::string>& warnings) {
  Settings settings;
  Reader reader(lookup, warnings);
  ReadEach(reader, settings);
  // Checked after the whole list was read, so warnings is complete even when the result is a
  // failure.
  if (reader.failure()) return Fail(*reader.failure());
  return settings;
}

std::vector<Documented> DocumentedSettings() {
  Settings settings;
  std::vector<std::string> warnings;
  // Named, not passed as a temporary, because the Reader keeps a reference to it.
  const Lookup unset = [](const char*) -> const char* { return nullptr; };
  Reader reader(unset, warnings);
  ReadEach(reader, settings);
  return reader.documented();
}

// Refuses an unknown name, while ReadSettings turns the same API_MODE value into debug with a
// warning. The match is case-sensitive.
Result<Mode> ModeNamed(std::string_view text) {
  if (text.empty() || text == "debug") return Mode::kDebug;
  if (text == "release") return Mode::kRelease;
  if (text == "test") return Mode::kTest;
  return Fail(fmt::format("unknown API_MODE \"{}\": use one of {}", text, fmt::join(kModes, ", ")));
}

}  // namespace api::config
