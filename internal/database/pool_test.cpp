#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/database/pool.h"
#include "internal/loop/loop.h"

namespace api::database {
namespace {

PoolSettings From(const std::map<std::string, const char*>& env,
                  std::vector<std::string>* warnings = nullptr) {
  return PoolSettingsFrom(
      [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second;
      },
      warnings);
}

TEST(PoolSettings, ReadFromTheEnvironment) {
  const PoolSettings defaults = From({});
  EXPECT_EQ(defaults.size, 16u);
  EXPECT_EQ(defaults.wait.count(), 5000);
  EXPECT_TRUE(defaults.statement_cache);

  const PoolSettings set =
      From({{"DB_POOL_SIZE", "0"}, {"DB_POOL_WAIT_MS", "250"}, {"DB_STATEMENT_CACHE", "OFF"}});
  EXPECT_EQ(set.size, 0u);
  EXPECT_EQ(set.wait.count(), 250);
  EXPECT_FALSE(set.statement_cache);

  for (const char* off : {"off", "0", "false", "False", "NO"}) {
    EXPECT_FALSE(From({{"DB_STATEMENT_CACHE", off}}).statement_cache) << off;
  }
  for (const char* on : {"on", "1", "true", "yes", ""}) {
    EXPECT_TRUE(From({{"DB_STATEMENT_CACHE", on}}).statement_cache) << on;
  }

  // The pipeline's settings; a depth of 0 would let nothing through and reads as 1.
  const PoolSettings pipeline = From({{"DB_PIPELINE_DEPTH", "0"},
                                      {"DB_STUCK_MS", "75"},
                                      {"DB_POOL_OVERFLOW", "3"},
                                      {"DB_CONNECT_TIMEOUT_MS", "1500"},
                                      {"DB_STATEMENT_TIMEOUT_MS", "2000"}});
  EXPECT_EQ(pipeline.pipeline_depth, 1u);
  EXPECT_EQ(pipeline.stuck_after.count(), 75);
  EXPECT_EQ(pipeline.overflow, 3u);
  EXPECT_EQ(pipeline.connect_timeout.count(), 1500);
  EXPECT_EQ(pipeline.statement_timeout.count(), 2000);
  EXPECT_EQ(defaults.pipeline_depth, 8u);
  EXPECT_EQ(defaults.overflow, 0u);
  EXPECT_EQ(defaults.statement_timeout.count(), 0) << "off unless asked for";
}

TEST(PoolSettings, EachUnreadableValueIsWarnedAboutWithTheValueUsed) {
  std::vector<std::string> warnings;
  const PoolSettings bad = From({{"DB_POOL_SIZE", "lots"},
                                 {"DB_POOL_WAIT_MS", "5s"},
                                 {"DB_STATEMENT_CACHE", "nope"}},
                                &warnings);
  EXPECT_EQ(bad.size, 16u);
  EXPECT_EQ(bad.wait.count(), 5000);
  EXPECT_TRUE(bad.statement_cache);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          R"(DB_POOL_SIZE="lots" is not a whole number from 0 to 10000; using 16)",
                          R"(DB_POOL_WAIT_MS="5s" is not a whole number from 0 to 86400000; using 5000)",
                          R"(DB_STATEMENT_CACHE="nope" is not on or off; using on)",
                      }));
  warnings.clear();
  EXPECT_EQ(From({{"DB_POOL_SIZE", "-3"}}, &warnings).size, 16u);
  EXPECT_EQ(warnings.size(), 1u);
}

// Nothing listens on port 1: a lease that tried to connect would fail with another text.
TEST(Pool, AClosedPoolLeasesNothing) {
  for (size_t size : {0u, 2u}) {
    SCOPED_TRACE(size);
    Pool pool(PoolSettings{.size = size});
    pool.Close();
    auto lease = loop::Await(pool.Claim("host=127.0.0.1 port=1 sslmode=disable", &pool));
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error().text, "database: the connection pool is closed");
    EXPECT_EQ(pool.OpenCount(), 0u);
  }
}

}  // namespace
}  // namespace api::database
