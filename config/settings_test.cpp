/*
 * Drives ReadSettings with in-memory maps instead of the real environment and checks the values
 * and the warnings that come back. Read passes a map as the lookup, and From adds the demand that
 * the reading succeeds, so the ADMIN_PORT failure is the one test that calls Read directly.
 * Warnings are appended in the order settings are read, and several checks index them by that
 * order. The last test compares DocumentedSettings with the table in the operating manual, in both
 * directions.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "internal/common/text.h"

namespace api::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Returns nullptr for a name that is not in the map, while an empty string there counts as set but
// empty. The pointers lead into env, which outlives the call.
Result<Settings> Read(const Env& env, std::vector<std::string>& warnings) {
  return ReadSettings(
      [&](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      warnings);
}

// The settings of `env`, which must read.
Settings From(const Env& env, std::vector<std::string>* warnings = nullptr) {
  std::vector<std::string> ignored;
  Result<Settings> settings = Read(env, warnings != nullptr ? *warnings : ignored);
  EXPECT_TRUE(settings) << settings.error().text;
  // On a failure the defaults are returned, so the calling test reports the error and goes on.
  return settings.value_or(Settings{});
}

TEST(Settings, EngineDefaultsAndBadValues) {
  std::vector<std::string> warnings;
  Settings s = From({}, &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(s.max_body_bytes, 1u << 20);
  EXPECT_EQ(s.header_timeout, 10s);
  EXPECT_EQ(s.idle_timeout, 60s);
  EXPECT_EQ(s.trusted_proxies, "127.0.0.1,::1");
  EXPECT_EQ(s.max_connections, DefaultMaxConnections());
  EXPECT_EQ(s.max_pending_answer_bytes, 256u << 20);

  // Six values, four warnings: MAX_PENDING_ANSWER_BYTES and a MAX_BODY_BYTES of 0 are within their
  // ranges. The header timeout is below its minimum of 1, "12x" has a leftover character, "none"
  // is no number, and one bad proxy drops the valid range beside it.
  s = From({{"MAX_CONNECTIONS", "none"},
            {"MAX_PENDING_ANSWER_BYTES", "1000"},
            {"MAX_BODY_BYTES", "0"},
            {"HEADER_TIMEOUT_MS", "0"},
            {"IDLE_TIMEOUT_MS", "12x"},
            {"TRUSTED_PROXIES", "10.0.0.0/8, bogus"}},
           &warnings);
  EXPECT_EQ(s.max_body_bytes, 0u);
  EXPECT_EQ(s.header_timeout, 10s);
  EXPECT_EQ(s.idle_timeout, 60s);
  EXPECT_EQ(s.trusted_proxies, "127.0.0.1,::1");
  EXPECT_EQ(s.max_connections, DefaultMaxConnections());
  EXPECT_EQ(s.max_pending_answer_bytes, 1000u);
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0],
            "HEADER_TIMEOUT_MS=\"0\" is not a whole number from 1 to 86400000; using 10000");
  EXPECT_EQ(warnings[2],
            "MAX_CONNECTIONS=\"none\" is not a whole number from 1 to 100000000; using " +
                std::to_string(DefaultMaxConnections()));
  EXPECT_EQ(
      warnings[3],
      "TRUSTED_PROXIES: \"bogus\" is not an IP address or CIDR range; using \"127.0.0.1,::1\"");
}

TEST(Settings, PasswordLineAndShutdownLimits) {
  std::vector<std::string> warnings;
  Settings s = From({}, &warnings);
  EXPECT_EQ(s.max_pending_requests, 1024u);
  EXPECT_EQ(s.queue_timeout, 10s);
  EXPECT_EQ(s.shutdown_grace, 10s);

  s = From({{"MAX_PENDING_REQUESTS", "0"}, {"QUEUE_TIMEOUT_MS", "250"}, {"SHUTDOWN_GRACE_MS", "0"}},
           &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(s.max_pending_requests, 0u);
  EXPECT_EQ(s.queue_timeout, 250ms);
  EXPECT_EQ(s.shutdown_grace, 0ms);

  // Three ways to fail: a sign, a value below the minimum and a unit after the digits. Each field
  // gets its default, not the value from the step before, since every reading starts from new
  // Settings.
  s = From({{"MAX_PENDING_REQUESTS", "-1"},
            {"QUEUE_TIMEOUT_MS", "0"},
            {"SHUTDOWN_GRACE_MS", "10s"}},
           &warnings);
  EXPECT_EQ(s.max_pending_requests, 1024u);
  EXPECT_EQ(s.queue_timeout, 10s);
  EXPECT_EQ(s.shutdown_grace, 10s);
  // The same vector has been empty until here, so the count covers this step alone.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[1],
            "QUEUE_TIMEOUT_MS=\"0\" is not a whole number from 1 to 86400000; using 10000");
}

TEST(Settings, PoolSettingsReadFromTheEnvironment) {
  const Settings defaults = From({});
  EXPECT_EQ(defaults.db_pool_size, 16u);
  EXPECT_EQ(defaults.db_pool_wait.count(), 5000);
  EXPECT_TRUE(defaults.db_statement_cache);

  const Settings set =
      From({{"DB_POOL_SIZE", "0"}, {"DB_POOL_WAIT_MS", "250"}, {"DB_STATEMENT_CACHE", "OFF"}});
  EXPECT_EQ(set.db_pool_size, 0u);
  EXPECT_EQ(set.db_pool_wait.count(), 250);
  EXPECT_FALSE(set.db_statement_cache);

  for (const char* off : {"off", "0", "false", "False", "NO"}) {
    EXPECT_FALSE(From({{"DB_STATEMENT_CACHE", off}}).db_statement_cache) << off;
  }
  // The empty string passes because it keeps the default, which is on; it is not a spelling of on.
  for (const char* on : {"on", "1", "true", "yes", ""}) {
    EXPECT_TRUE(From({{"DB_STATEMENT_CACHE", on}}).db_statement_cache) << on;
  }

  // The pipeline's settings; a depth of 0 would let nothing through and reads as 1.
  const Settings pipeline = From({{"DB_PIPELINE_DEPTH", "0"},
                                  {"DB_STUCK_MS", "75"},
                                  {"DB_POOL_OVERFLOW", "3"},
                                  {"DB_CONNECT_TIMEOUT_MS", "1500"},
                                  {"DB_STATEMENT_TIMEOUT_MS", "2000"}});
  EXPECT_EQ(pipeline.db_pipeline_depth, 1u);
  EXPECT_EQ(pipeline.db_stuck.count(), 75);
  EXPECT_EQ(pipeline.db_pool_overflow, 3u);
  EXPECT_EQ(pipeline.db_connect_timeout.count(), 1500);
  EXPECT_EQ(pipeline.db_statement_timeout.count(), 2000);
  EXPECT_EQ(defaults.db_pipeline_depth, 8u);
  EXPECT_EQ(defaults.db_pool_overflow, 0u);
  EXPECT_EQ(defaults.db_statement_timeout.count(), 0) << "off unless asked for";
}

TEST(Settings, EachUnreadablePoolValueIsWarnedAboutWithTheValueUsed) {
  std::vector<std::string> warnings;
  const Settings bad = From({{"DB_POOL_SIZE", "lots"},
                             {"DB_POOL_WAIT_MS", "5s"},
                             {"DB_STATEMENT_CACHE", "nope"}},
                            &warnings);
  EXPECT_EQ(bad.db_pool_size, 16u);
  EXPECT_EQ(bad.db_pool_wait.count(), 5000);
  EXPECT_TRUE(bad.db_statement_cache);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          R"(DB_POOL_SIZE="lots" is not a whole number from 0 to 10000; using 16)",
                          R"(DB_POOL_WAIT_MS="5s" is not a whole number from 0 to 86400000; using 5000)",
                          R"(DB_STATEMENT_CACHE="nope" is not on or off; using on)",
                      }));
  // ReadSettings only appends, so the three warnings above would otherwise be counted again.
  warnings.clear();
  // A minus sign does not parse for an unsigned number, so -3 is refused rather than wrapped to a
  // huge value.
  EXPECT_EQ(From({{"DB_POOL_SIZE", "-3"}}, &warnings).db_pool_size, 16u);
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(Settings, ListenersAndTheDatabaseServer) {
  struct Case {
    Env env;
    std::string listen_address, admin_port, admin_address, sslmode;
    std::vector<std::string> warnings;
  };
  // Each row gives the environment, then the four expected fields, then the warnings in reading
  // order: DB_SSLMODE, ADMIN_ADDRESS, LISTEN_ADDRESS. localhost is converted silently for
  // LISTEN_ADDRESS but refused for ADMIN_ADDRESS, which takes IP addresses alone.
  const Case cases[] = {
      {{}, "", "", "127.0.0.1", "disable", {}},
      {{{"LISTEN_ADDRESS", "localhost"}, {"ADMIN_PORT", "0"}, {"DB_SSLMODE", "verify-ca"}},
       "127.0.0.1", "0", "127.0.0.1", "verify-ca", {}},
      {{{"LISTEN_ADDRESS", "[::1]"}, {"ADMIN_ADDRESS", "::1"}}, "::1", "", "::1", "disable", {}},
      {{{"LISTEN_ADDRESS", "my-host"},
        {"ADMIN_ADDRESS", "localhost"},
        {"DB_SSLMODE", "requires"}},
       "127.0.0.1",
       "",
       "127.0.0.1",
       "verify-full",
       {R"(DB_SSLMODE="requires" is not one of disable, allow, prefer, require, verify-ca, )"
        R"(verify-full; using verify-full)",
        R"(ADMIN_ADDRESS="localhost" is not an IP address; using 127.0.0.1)",
        R"(LISTEN_ADDRESS="my-host" is not an IP address; using 127.0.0.1)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    const Settings s = From(c.env, &warnings);
    EXPECT_EQ(s.listen_address, c.listen_address);
    EXPECT_EQ(s.admin_port, c.admin_port);
    EXPECT_EQ(s.admin_address, c.admin_address);
    EXPECT_EQ(s.db_sslmode, c.sslmode);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// A PORT that cannot be listened on stops the start when the listener opens; an ADMIN_PORT that
// does not read stops it as soon as it is read, with the other settings' warnings still given.
TEST(Settings, AnAdminPortThatDoesNotReadFailsTheReading) {
  // No digits, a sign, one above the maximum, a leftover character and a leading blank.
  for (const char* port : {"admin", "-1", "65536", "80x", " 9090"}) {
    SCOPED_TRACE(port);
    std::vector<std::string> warnings;
    const Result<Settings> s = Read({{"ADMIN_PORT", port}, {"DB_POOL_SIZE", "lots"}}, warnings);
    // Must stop the test: the error below exists only when the reading failed.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text,
              "ADMIN_PORT=\"" + std::string(port) + "\" is not a port number from 0 to 65535");
    // DB_POOL_SIZE is read after ADMIN_PORT, so its warning shows that reading goes on past the
    // failure.
    EXPECT_EQ(warnings.size(), 1u);
  }
}

TEST(Settings, ModeNames) {
  EXPECT_EQ(ModeNamed(""), Mode::kDebug);
  EXPECT_EQ(ModeNamed("debug"), Mode::kDebug);
  EXPECT_EQ(ModeNamed("release"), Mode::kRelease);
  EXPECT_EQ(ModeNamed("test"), Mode::kTest);
  const auto unknown = ModeNamed("production");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "unknown API_MODE \"production\": use one of debug, release, test");
}

// The settings table of docs/OPERATING.md: each row's names (in backticks) and its default
// cell, split at ", " when it holds one default per name.
std::map<std::string, std::string> ReadmeSettings() {
  // If the file does not open, the loop reads nothing and the empty map fails the caller's first
  // assertion.
  std::ifstream in(API_SOURCE_DIR "/docs/OPERATING.md");
  std::string line;
  bool in_section = false;
  std::map<std::string, std::string> defaults;
  const auto unquoted = [](std::string text) {
    std::erase(text, '`');
    return text;
  };
  while (std::getline(in, line)) {
    // A deeper heading starts with ### and does not match, so subsections stay part of the
    // section; the next ## heading ends it.
    if (line.starts_with("## ")) in_section = line == "## Configuration";
    if (!in_section || !line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar keeps an empty first cell out. When nothing follows the closing
    // bar, the last cell is the default.
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 3) continue;
    std::vector<std::string> names;
    // Takes the text between each pair of backticks and resumes the search after the closing one.
    for (size_t at = cells[0].find('`'); at != std::string::npos;) {
      const size_t end = cells[0].find('`', at + 1);
      names.push_back(cells[0].substr(at + 1, end - at - 1));
      at = cells[0].find('`', end + 1);
    }
    const std::string cell = unquoted(std::string(Trim(cells.back(), " ")));
    std::vector<std::string> each;
    std::stringstream parts(cell);
    for (std::string part; std::getline(parts, part, ',');) each.emplace_back(Trim(part, " "));
    for (size_t i = 0; i < names.size(); ++i) {
      defaults[names[i]] = each.size() == names.size() ? each[i] : cell;
    }
  }
  return defaults;
}

TEST(Settings, TheReadmeListsEverySettingWithItsDefault) {
  std::map<std::string, std::string> readme = ReadmeSettings();
  ASSERT_FALSE(readme.empty());
  for (const Documented& setting : DocumentedSettings()) {
    SCOPED_TRACE(setting.name);
    const auto row = readme.find(setting.name);
    ASSERT_NE(row, readme.end()) << "missing from the README's settings table";
    // Compared word for word, including defaults given as a phrase, such as "1/16 of physical
    // memory".
    EXPECT_EQ(row->second, setting.default_text);
    // Rows left after this loop name no setting and are reported below.
    readme.erase(row);
  }
  for (const auto& [name, unused] : readme) ADD_FAILURE() << name << " is not a setting";
}

}  // namespace
}  // namespace api::config
