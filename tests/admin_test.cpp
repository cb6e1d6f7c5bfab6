// The admin listener of the running service: health and readiness with the database up, down
// and back, and from the moment a shutdown starts; the metrics after a known sequence of
// requests, checked by promtool; its settings and its listen failure.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/pg_activity.h"
#include "tests/support/api_process.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Each test starts from a reset database and runs a service of its own, while the database cluster
// is shared between tests; a test that stops it must start it again.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db().Reset()); }
  static PgCluster& db() { return PgCluster::Shared(); }

  // The service on the test cluster with its admin listener on a port of its own.
  void StartService(const Env& extra = {}) {
    // The port is picked here, not by the service, because the test has to know where to send its
    // admin requests.
    admin_port_ = FreePort();
    Env settings = {{"ADMIN_PORT", std::to_string(admin_port_)}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    service_ = std::make_unique<ApiProcess>(ServiceOptions(settings));
    // A fatal failure in a helper only leaves the helper, which is why the tests wrap this call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
  }

  Response Admin(std::string_view path) {
    auto res = Request(admin_port_, "GET", path);
    EXPECT_TRUE(res) << path << ": " << res.error().text;
    return res.value_or(Response{});
  }

  // /readyz until it answers `status`, for at most `timeout`.
  Response ReadyzUntil(int status, std::chrono::milliseconds timeout = 10s) {
    // The deadline is looked at only between requests, so one slow answer can overrun it. The last
    // answer is returned even if the status never came, and callers must check it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Response res = Admin("/readyz");
    while (res.status != status && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      res = Admin("/readyz");
    }
    return res;
  }

  int admin_port_ = 0;
  std::unique_ptr<ApiProcess> service_;
};

TEST_F(AdminTest, ReadinessFollowsTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const Response health = Admin("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(Admin("/readyz").body, "ready\n");

  // Up to Start() there are only EXPECT checks, which do not leave the test, so the shared cluster
  // comes back up even when one of them fails. An ASSERT here could leave it down for later tests.
  db().Stop();
  const Response down = ReadyzUntil(503);
  EXPECT_EQ(down.status, 503);
  // Only the beginning is compared, as the port and the reason after it vary.
  EXPECT_TRUE(down.body.starts_with("not ready: connecting over tcp to 127.0.0.1:")) << down.body;
  EXPECT_EQ(down.body.find(db().Password()), std::string::npos);
  EXPECT_EQ(Admin("/healthz").status, 200) << "the process still serves";

  db().Start();
  // The same process has to recover by itself; it is not restarted.
  const Response back = ReadyzUntil(200);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "ready\n");
  EXPECT_EQ(Admin("/nothing").status, 404);
  EXPECT_EQ(Request(service_->port(), "GET", "/healthz")->status, 404)
      << "the public routes stay as they are";
}

TEST_F(AdminTest, NotReadyFromTheMomentAShutdownStarts) {
  // The grace period is longer than the 30 s allowed for the exit below, so the exit must come
  // from the finished request and not from the grace running out.
  ASSERT_NO_FATAL_FAILURE(StartService({{"SHUTDOWN_GRACE_MS", "60000"}}));
  ASSERT_EQ(Admin("/readyz").status, 200);
  // The lock holds the insert back in the database, which keeps one request in flight for as long
  // as the test needs.
  TableLock lock(db(), "clientes");
  HttpClient slow(service_->port());
  ASSERT_TRUE(slow.Send("POST /cliente/cadastrar HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  // The signal may be sent only once the request is seen waiting on the lock. Otherwise the
  // service could be idle and gone before /readyz is asked.
  ASSERT_EQ(LockWaiters(db(), 1).size(), 1u);

  ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
  const Response stopping = ReadyzUntil(503);
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "not ready: shutting down\n");
  EXPECT_EQ(Admin("/healthz").status, 200);

  // With the lock released, the held request must still get its normal answer, and only then does
  // the process end with status 0.
  lock.Release();
  auto answer = slow.Read();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(service_->WaitExit(30s), 0);
}

// With the database silent, each /readyz waits for its check; health and metrics do not wait
// behind them.
TEST_F(AdminTest, ProbesDoNotWaitBehindAReadinessCheck) {
  FaultProxy proxy(db().Host(), db().Port());
  ASSERT_NE(proxy.Port(), 0);
  // The mode is set before the service starts, so that no connection is made through the proxy in
  // another mode.
  proxy.SetMode(FaultProxy::Mode::kSwallowAfterStartup);
  ASSERT_NO_FATAL_FAILURE(StartService({{"DB_PORT", std::to_string(proxy.Port())}}));
  // Each probe has a connection of its own and is sent without being read, so all six are pending
  // together when /healthz and /metrics are asked.
  std::vector<std::unique_ptr<HttpClient>> probes;
  for (int i = 0; i < 6; ++i) {
    probes.push_back(std::make_unique<HttpClient>(admin_port_));
    ASSERT_TRUE(probes.back()->Send("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Each /readyz waits 2000 ms for the silent database: what answers before that did not wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Admin("/healthz").body, "ok\n");
  EXPECT_EQ(Admin("/metrics").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  // The answers are read only after the timing, as reading them earlier would wait out the very
  // delay being measured.
  for (auto& probe : probes) {
    auto answer = probe->Read();
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "not ready: database: no answer within 2000 ms\n");
  }
}

// `text` checked by `promtool check metrics`; its complaints, or empty when it passes.
std::string PromtoolComplaints(const std::string& text, const fs::path& dir) {
  const fs::path input = dir / "scrape.txt", output = dir / "promtool.out";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before
  // promtool reads it.
  std::ofstream(input) << text;
  const std::string command =
      "promtool check metrics <" + input.string() + " >" + output.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The status is added so that a failure without any output still gives a text that is not empty.
  // It is the raw value of std::system: on Linux an exit code of 1 shows as 256.
  return status == 0 ? "" : said + "(status " + std::to_string(status) + ")";
}

// Matches a whole line, so that a sample ending in " 1" is not found in one ending in " 16". The
// first line is found only if the text begins with a newline.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(AdminTest, MetricsCountAKnownSequenceOfRequests) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  HttpClient client(service_->port());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Request("GET", "/cliente/listar")->status, 200);
  // This request and the next differ in their id, but are counted under the one route
  // /imovel/buscar/:id, hence the 2 in its duration bucket.
  ASSERT_EQ(client.Request("GET", "/imovel/buscar/abc")->status, 500);
  ASSERT_EQ(client.Request("GET", "/imovel/buscar/7")->status, 200);
  // The password in this body accounts for the single finished hashing expected below.
  ASSERT_EQ(client.Request("POST", "/cliente/cadastrar", {}, R"({"senha":"x"})")->status, 200);
  ASSERT_EQ(client.Request("GET", "/nothing")->status, 404);
  ASSERT_EQ(client.Request("GET", "/cliente/listar/")->status, 301);
  // The redirect sent last writes no access line, so the line of /nothing is the last one to wait
  // for before the scrape.
  ASSERT_TRUE(service_->WaitStdout("\"/nothing\"\n"));

  const Response scrape = Admin("/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The added newline lets the first line of the body match as well.
  const std::string text = "\n" + scrape.body;
  for (const std::string line : {
           R"(api_http_requests_total{route="/cliente/listar",method="GET",status="200"} 3)",
           R"(api_http_requests_total{route="/imovel/buscar/:id",method="GET",status="500"} 1)",
           R"(api_http_requests_total{route="/imovel/buscar/:id",method="GET",status="200"} 1)",
           R"(api_http_requests_total{route="/cliente/cadastrar",method="POST",status="200"} 1)",
           R"(api_http_requests_total{route="unmatched",method="GET",status="404"} 1)",
           R"(api_http_request_duration_seconds_count{route="/cliente/listar"} 3)",
           R"(api_http_request_duration_seconds_bucket{route="/imovel/buscar/:id",le="+Inf"} 2)",
           "api_http_busy_answers_total 0",
           "api_http_requests_in_flight 0",
           "api_password_hashing_waiting 0",
           "api_db_pool_max_connections 16",
           "api_db_pool_waiting_requests 0",
           "api_db_pool_failures_total 0",
           "api_password_hashing_running 0",
           "api_password_hashing_finished_total 1",
       }) {
    EXPECT_TRUE(Has(text, line)) << line;
  }
  // These values differ from run to run, so only their presence is checked. The leading newline
  // skips the HELP and TYPE lines, which begin with a hash sign.
  for (const std::string name : {"api_db_pool_open_connections", "api_db_pool_idle_connections",
                                 "api_db_pool_wait_seconds_total", "process_resident_memory_bytes",
                                 "process_cpu_seconds_total", "process_open_fds"}) {
    EXPECT_NE(text.find("\n" + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(text.find("status=\"301\""), std::string::npos) << "redirects have no access line";
  EXPECT_EQ(text.find(db().Password()), std::string::npos);

  // This comes last because FAIL and GTEST_SKIP both return from the test, and the checks above
  // need no promtool. API_TOOLS_REQUIRED counts as soon as it is set, whatever its value.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    if (std::getenv("API_TOOLS_REQUIRED") != nullptr) FAIL() << "promtool is not installed";
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  EXPECT_EQ(PromtoolComplaints(scrape.body, service_->workdir()), "") << scrape.body;
}

// An ADMIN_PORT that cannot be listened on, or does not read, ends the start with status 1, as
// a PORT does; an ADMIN_ADDRESS that does not read is only warned about.
TEST_F(AdminTest, SettingsAndListenFailure) {
  // This service keeps running through all the cases, and so keeps its admin port taken for the
  // first one.
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string taken = std::to_string(admin_port_);
  struct Case {
    Env settings;
    std::string err;
  };
  // The second case gets both settings wrong to show that the address is only warned about and
  // replaced, while the port ends the start.
  const Case cases[] = {
      {{{"ADMIN_PORT", taken}},
       "[api] [ERROR] cannot listen on 127.0.0.1:" + taken +
           " (ADMIN_PORT): address already in use\n"},
      {{{"ADMIN_PORT", "admin"}, {"ADMIN_ADDRESS", "localhost"}},
       "[api] [WARNING] ADMIN_ADDRESS=\"localhost\" is not an IP address; using 127.0.0.1\n"
       "[api] [ERROR] ADMIN_PORT=\"admin\" is not a port number from 0 to 65535\n"},
      {{{"ADMIN_PORT", "70000"}},
       "[api] [ERROR] ADMIN_PORT=\"70000\" is not a port number from 0 to 65535\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Env settings = c.settings;
    // Standard error is compared as a whole, so any further line would fail a case; the mode is
    // therefore the same for all of them.
    settings.emplace_back("API_MODE", "release");
    ApiProcess failed(ServiceOptions(settings));
    // Waiting for the exit first makes sure that the messages are complete when they are compared.
    EXPECT_EQ(failed.WaitExit(10s), 1);
    EXPECT_EQ(failed.Stderr(), c.err);
  }
}

}  // namespace
}  // namespace testsupport
