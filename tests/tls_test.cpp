// TLS to the database: a server with a self-signed certificate that refuses plain sessions of
// the service's role, reached with each DB_SSLMODE the service offers.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/config.h"
#include "internal/database/database.h"
#include "internal/loop/loop.h"
#include "tests/support/api_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service.h"

namespace api::database {
namespace {

namespace fs = std::filesystem;
using testsupport::PgCluster;

constexpr const char* kRole = "api_tls";
constexpr const char* kRolePassword = "tls-pw";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Certificate {
  std::string dir, cert, key;
};

// A self-signed certificate for the IP address 127.0.0.1 (no host name).
Certificate MakeCertificate() {
  Certificate c;
  c.dir = (fs::temp_directory_path() / ("api-tls-" + std::to_string(::getpid()))).string();
  fs::create_directories(c.dir);
  c.cert = c.dir + "/server.crt";
  c.key = c.dir + "/server.key";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      c.key + " -out " + c.cert + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) c.cert.clear();
  return c;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificate_ = MakeCertificate();
    ASSERT_FALSE(certificate_.cert.empty()) << "openssl could not make a certificate";
    PgCluster& db = PgCluster::Shared();
    ASSERT_TRUE(db.Exec(std::string("CREATE ROLE ") + kRole + " LOGIN PASSWORD '" +
                        kRolePassword + "'; GRANT ALL ON ALL TABLES IN SCHEMA public TO " + kRole +
                        "; GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + kRole));
    ASSERT_TRUE(db.EnableTls(ReadAll(certificate_.cert), ReadAll(certificate_.key),
                             std::string("hostnossl all ") + kRole + " all reject"));
    // The reload takes a moment to reach new sessions.
    const std::string probe = ConnInfo("require", "");
    for (int i = 0; i < 100; ++i) {
      PGconn* conn = PQconnectdb(probe.c_str());
      const bool up = PQstatus(conn) == CONNECTION_OK;
      PQfinish(conn);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the server did not take TLS sessions";
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(certificate_.dir, ec);
  }

  static std::string ConnInfo(std::string_view sslmode, std::string_view rootcert,
                              std::string_view host = "127.0.0.1") {
    const PgCluster& db = PgCluster::Shared();
    return config::BuildConnectDBUrl(host, std::to_string(db.Port()), kRole, db.DbName(),
                                     kRolePassword, sslmode, rootcert);
  }

  static Certificate certificate_;
};

Certificate TlsTest::certificate_;

TEST_F(TlsTest, EachModeConnectsOrFailsAsItPromises) {
  struct Case {
    std::string_view mode;
    bool with_root;
    std::string_view host;
    bool connects;
  };
  const Case cases[] = {
      {"disable", false, "127.0.0.1", false},     // the server refuses plain sessions
      {"require", false, "127.0.0.1", true},      // encrypted, the certificate unchecked
      {"verify-ca", true, "127.0.0.1", true},     // signed by the given authority
      {"verify-full", true, "127.0.0.1", true},   // ... and made out to the address used
      {"verify-full", true, "localhost", false},  // made out to 127.0.0.1, not to localhost
      {"verify-ca", false, "127.0.0.1", false},   // no authority to check it against
  };
  struct Ssl {
    std::string on;
  };
  const Column<Ssl> columns[] = {{&Ssl::on}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " to " + std::string(c.host) +
                 (c.with_root ? " with the root certificate" : ""));
    // No root file of the user's own may stand in for the missing one.
    const std::string root = c.with_root ? certificate_.cert : certificate_.dir + "/none.crt";
    OpenPool(PoolSettings{.size = 0, .conninfo = ConnInfo(c.mode, root, c.host)});
    // The handle and its statement on one loop, as a request's are.
    auto ssl = loop::Await([&]() -> Task<Result<Ssl>> {
      auto handle = co_await ConnectDB();
      if (!handle) co_return std::unexpected(handle.error());
      co_return co_await handle->Lookup<Ssl>(
          "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {}, columns,
          Intent::kRead);
    }());
    ASSERT_EQ(ssl.has_value(), c.connects) << (ssl ? "" : ssl.error().text);
    if (!ssl) {
      EXPECT_EQ(ssl.error().text.find(kRolePassword), std::string::npos);
      continue;
    }
    EXPECT_EQ(ssl->on, "true");
  }
}

TEST_F(TlsTest, TheServiceTakesItsModeFromTheEnvironment) {
  testsupport::Env env = {{"DB_USER", kRole},
                          {"DB_PASSWORD", kRolePassword},
                          {"DB_SSLMODE", "verify-full"},
                          {"DB_SSLROOTCERT", certificate_.cert}};
  {
    testsupport::ApiProcess api(testsupport::ServiceOptions(env));
    ASSERT_TRUE(api.WaitReady()) << api.Stderr();
    auto res = testsupport::Request(api.port(), "GET", "/cliente/listar");
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 200) << res->body;
  }
  // A mode that does not read is warned about and replaced by the strictest one, which here
  // has no authority to check the certificate against.
  env[2].second = "requires";
  env[3].second = certificate_.dir + "/none.crt";
  testsupport::ApiProcess api(testsupport::ServiceOptions(env));
  ASSERT_TRUE(api.WaitReady()) << api.Stderr();
  auto res = testsupport::Request(api.port(), "GET", "/cliente/listar");
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(api.Stderr().find("[api] [WARNING] DB_SSLMODE=\"requires\" is not one of disable, "
                              "allow, prefer, require, verify-ca, verify-full; using verify-full"),
            std::string::npos)
      << api.Stderr();
}

}  // namespace
}  // namespace api::database
