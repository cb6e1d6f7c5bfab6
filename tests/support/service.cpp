/*
 * Starts one service process per test suite against the shared PostgreSQL cluster and sends it
 * requests; tests share that process, but each begins with emptied tables.
 */
#include "tests/support/service.h"

namespace testsupport {

std::unique_ptr<ApiProcess> ServiceTest::api_;

ProcessOptions ServiceOptions(const Env& extra) {
  PgCluster& pg = PgCluster::Shared();
  ProcessOptions options;
  options.env = {{"API_MODE", "release"},
                 {"DB_HOST", pg.Host()},
                 {"DB_PORT", std::to_string(pg.Port())},
                 {"DB_USER", pg.User()},
                 {"DB_NAME", pg.DbName()},
                 {"DB_PASSWORD", pg.Password()}};
  // Duplicates stay in the list: an extra DB_USER of "api_tls" follows the "api_test" entry
  // instead of replacing it.
  options.env.insert(options.env.end(), extra.begin(), extra.end());
  return options;
}

void ServiceTest::SetUpTestSuite() {
  api_ = std::make_unique<ApiProcess>(ServiceOptions());
  ASSERT_TRUE(api_->WaitReady()) << api_->Stderr();
}

void ServiceTest::TearDownTestSuite() { api_.reset(); }

void ServiceTest::SetUp() {
  // A service that died during an earlier test fails this one here, with its stderr.
  ASSERT_TRUE(api_ && api_->Running()) << (api_ ? api_->Stderr() : "");
  ASSERT_TRUE(db().Reset());
}

Response ServiceTest::Call(std::string_view method, std::string_view target,
                           std::string_view body, const Headers& headers) {
  auto res = Request(api_->port(), method, target, headers, body);
  EXPECT_TRUE(res) << method << " " << target << ": " << res.error().text;
  // EXPECT_TRUE does not return, so the caller goes on with an empty Response.
  return res ? *res : Response{};
}

// The count comes as text: "0" for an empty table, "" when the query fails.
std::string ServiceTest::Count(std::string_view table) {
  return db().Scalar("SELECT count(*) FROM " + std::string(table));
}

}  // namespace testsupport
