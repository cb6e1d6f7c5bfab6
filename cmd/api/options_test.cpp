/*
 * Checks the path from environment variables to the engine's and the pool's options. Read runs the
 * real settings reader over a map in place of the process environment, and each test passes the
 * result to EngineOptions or PoolOptions and compares the fields with a table of cases. The first
 * test covers defaults and explicit values, the second the connection strings for one or several
 * database servers. The access, list and login options are not exercised here.
 */
#include "cmd/api/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/http/server.h"

namespace api::options {
namespace {

using namespace std::chrono_literals;

// Reads settings from `env` alone, so variables set on the machine running the tests do not reach
// this lookup. Any warning or error fails the test.
config::Settings Read(const std::map<std::string, std::string>& env) {
  std::vector<std::string> warnings;
  auto settings = config::ReadSettings(
      [&](const char* name) -> const char* {
        // A name not in the map gives nullptr, just as getenv does for an unset variable, so the
        // reader falls back to its default. The returned pointer stays valid because `env`
        // outlives the call.
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      warnings);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list; the same holds for error() below.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_TRUE(settings) << settings.error().text;
  // EXPECT does not stop the function, so after a failed read this hands back default settings and
  // the caller's comparisons still run.
  return settings.value_or(config::Settings{});
}

// Each layer gets every setting of its own as read, defaults included.
TEST(Options, EachLayerTakesItsSettingsAsRead) {
  // Expected values use the same structs the functions return; fields not named in a case keep the
  // struct's own defaults.
  struct Case {
    std::map<std::string, std::string> env;
    http::Settings engine;
    database::PoolSettings pool;
  };
  // The first case sets nothing and pins the defaults, for example a body limit of 1 << 20 =
  // 1048576 bytes. In the second, the numbers within each struct all differ, so two fields swapped
  // in the mapping show up: connect_timeout must be 8 ms and statement_timeout 9 ms. With no DB
  // variable set, the connection string shrinks to its sslmode part, as empty settings are left
  // out.
  const Case cases[] = {
      {{},
       {.max_body_bytes = 1 << 20,
        .header_timeout = 10s,
        .idle_timeout = 60s,
        .shutdown_grace = 10s,
        .max_connections = config::DefaultMaxConnections(),
        .max_pending_answer_bytes = 256u << 20,
        .compress_min_bytes = 2048,
        .trusted_proxies = *TrustedProxies::Parse("127.0.0.1,::1"),
        .listen_address = "",
        .port = "",
        .admin = {.enabled = false, .address = "127.0.0.1", .port = 0},
        .access_log_request_id = false},
       {.size = 16,
        .wait = 5s,
        .statement_cache = true,
        .pipeline_depth = 8,
        .stuck_after = 20ms,
        .overflow = 0,
        .connect_timeout = 10s,
        .statement_timeout = 0ms,
        .loops = http::IoThreads(),
        .conninfo = "sslmode=disable"}},
      {{{"MAX_BODY_BYTES", "7"},         {"HEADER_TIMEOUT_MS", "11"},
        {"IDLE_TIMEOUT_MS", "12"},       {"SHUTDOWN_GRACE_MS", "13"},
        {"MAX_CONNECTIONS", "14"},       {"MAX_PENDING_ANSWER_BYTES", "15"},
        {"TRUSTED_PROXIES", "*"},        {"LISTEN_ADDRESS", "::1"},
        {"PORT", "8081"},                {"ADMIN_PORT", "9091"},
        {"ADMIN_ADDRESS", "::1"},        {"ACCESS_LOG_REQUEST_ID", "on"},
        {"DB_POOL_SIZE", "3"},           {"DB_POOL_WAIT_MS", "4"},
        {"DB_STATEMENT_CACHE", "off"},   {"DB_PIPELINE_DEPTH", "5"},
        {"DB_STUCK_MS", "6"},            {"DB_POOL_OVERFLOW", "2"},
        {"DB_CONNECT_TIMEOUT_MS", "8"},  {"DB_STATEMENT_TIMEOUT_MS", "9"},
        {"DB_HOST", "db"},               {"DB_SSLMODE", "require"},
        {"COMPRESS_MIN_BYTES", "16"}},
       {.max_body_bytes = 7,
        .header_timeout = 11ms,
        .idle_timeout = 12ms,
        .shutdown_grace = 13ms,
        .max_connections = 14,
        .max_pending_answer_bytes = 15,
        .compress_min_bytes = 16,
        .trusted_proxies = *TrustedProxies::Parse("*"),
        .listen_address = "::1",
        .port = "8081",
        .admin = {.enabled = true, .address = "::1", .port = 9091},
        .access_log_request_id = true},
       {.size = 3,
        .wait = 4ms,
        .statement_cache = false,
        .pipeline_depth = 5,
        .stuck_after = 6ms,
        .overflow = 2,
        .connect_timeout = 8ms,
        .statement_timeout = 9ms,
        .loops = http::IoThreads(),
        .conninfo = "host='db' sslmode=require"}},
  };
  for (const Case& c : cases) {
    // The map is sorted by name, so the second case is labelled ACCESS_LOG_REQUEST_ID.
    SCOPED_TRACE(c.env.empty() ? "defaults" : c.env.begin()->first);
    const config::Settings settings = Read(c.env);
    const http::Settings engine = EngineOptions(settings);
    EXPECT_EQ(engine.max_body_bytes, c.engine.max_body_bytes);
    EXPECT_EQ(engine.header_timeout, c.engine.header_timeout);
    EXPECT_EQ(engine.idle_timeout, c.engine.idle_timeout);
    EXPECT_EQ(engine.shutdown_grace, c.engine.shutdown_grace);
    EXPECT_EQ(engine.max_connections, c.engine.max_connections);
    EXPECT_EQ(engine.max_pending_answer_bytes, c.engine.max_pending_answer_bytes);
    EXPECT_EQ(engine.compress_min_bytes, c.engine.compress_min_bytes);
    // Compared through their descriptions, as text, which also makes a mismatch readable.
    EXPECT_EQ(engine.trusted_proxies.Describe(), c.engine.trusted_proxies.Describe());
    EXPECT_EQ(engine.listen_address, c.engine.listen_address);
    EXPECT_EQ(engine.port, c.engine.port);
    EXPECT_EQ(engine.admin.enabled, c.engine.admin.enabled);
    EXPECT_EQ(engine.admin.address, c.engine.admin.address);
    EXPECT_EQ(engine.admin.port, c.engine.admin.port);
    EXPECT_EQ(engine.access_log_request_id, c.engine.access_log_request_id);

    const database::PoolSettings pool = PoolOptions(settings);
    EXPECT_EQ(pool.size, c.pool.size);
    EXPECT_EQ(pool.wait, c.pool.wait);
    EXPECT_EQ(pool.statement_cache, c.pool.statement_cache);
    EXPECT_EQ(pool.pipeline_depth, c.pool.pipeline_depth);
    EXPECT_EQ(pool.stuck_after, c.pool.stuck_after);
    EXPECT_EQ(pool.overflow, c.pool.overflow);
    EXPECT_EQ(pool.connect_timeout, c.pool.connect_timeout);
    EXPECT_EQ(pool.statement_timeout, c.pool.statement_timeout);
    // The thread count can depend on the machine, so the expected value is asked of the same
    // function and not written as a number.
    EXPECT_EQ(pool.loops, c.pool.loops);
    EXPECT_EQ(pool.conninfo, c.pool.conninfo);
    // Neither case sets DB_READ_FROM, so no separate string for reads is expected.
    EXPECT_EQ(pool.read_conninfo, "");
  }
  // ADMIN_PORT=0 asks for a listener on any free port.
  const http::AdminSettings any_port = EngineOptions(Read({{"ADMIN_PORT", "0"}})).admin;
  // An explicit "0" must not be taken for an empty setting: the port number is the same in both,
  // and only `enabled` tells them apart.
  EXPECT_TRUE(any_port.enabled);
  EXPECT_EQ(any_port.port, 0);
}

// Several servers: writes ask libpq for the primary; reads, with DB_READ_FROM=standby, for a
// standby, on sessions of their own. One server keeps the write sessions' string as it was.
TEST(Options, WritesAskForThePrimaryOfSeveralServersAndReadsForAStandby) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string conninfo, read_conninfo;
  };
  // The comma in DB_HOST is what adds read-write to the first string; DB_READ_FROM=standby is what
  // fills the second, even with a single host. Naming "primary" gives the same result as leaving
  // the variable out: no string for reads.
  const Case cases[] = {
      {{{"DB_HOST", "a,b"}, {"DB_PORT", "5432,5433"}},
       "host='a,b' port='5432,5433' sslmode=disable target_session_attrs=read-write", ""},
      {{{"DB_HOST", "a,b"}, {"DB_PORT", "5432,5433"}, {"DB_READ_FROM", "standby"}},
       "host='a,b' port='5432,5433' sslmode=disable target_session_attrs=read-write",
       "host='a,b' port='5432,5433' sslmode=disable target_session_attrs=prefer-standby"},
      {{{"DB_HOST", "db"}, {"DB_READ_FROM", "standby"}},
       "host='db' sslmode=disable",
       "host='db' sslmode=disable target_session_attrs=prefer-standby"},
      {{{"DB_HOST", "db"}, {"DB_READ_FROM", "primary"}}, "host='db' sslmode=disable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    const database::PoolSettings pool = PoolOptions(Read(c.env));
    EXPECT_EQ(pool.conninfo, c.conninfo);
    EXPECT_EQ(pool.read_conninfo, c.read_conninfo);
  }
}

}  // namespace
}  // namespace api::options
