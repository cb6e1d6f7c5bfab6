#include <gtest/gtest.h>

#include <string>

#include "internal/database/pool.h"
#include "internal/loop/loop.h"

namespace api::database {
namespace {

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
