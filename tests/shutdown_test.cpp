// Orderly shutdown of the running service on SIGTERM and SIGINT: requests in flight are
// answered, nothing new is accepted, idle connections and pooled sessions are closed, and the
// process ends with status 0; the grace period, or a second signal, cuts the wait short.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/pg_activity.h"
#include "tests/support/api_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service.h"

namespace testsupport {
namespace {


// A client registration as it goes on the wire.
std::string Registration() {
  // The length is computed from the body, so the JSON can be edited without breaking the framing.
  const std::string body = R"({"cpf":"111","nome":"Ana"})";
  return "POST /cliente/cadastrar HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ShutdownTest : public ::testing::Test {
 protected:
  // Tests share one cluster, and the row count and the id 0 expected below hold only when each
  // test starts from a reset database.
  void SetUp() override { ASSERT_TRUE(db().Reset()); }

  static PgCluster& db() { return PgCluster::Shared(); }

  // The service in debug mode on the test cluster, with `extra` settings.
  static std::unique_ptr<ApiProcess> StartService(const Env& extra) {
    // `extra` goes after the default because IdleServerEndsAtOnce passes API_MODE again and
    // expects its own value to take effect.
    Env settings = {{"API_MODE", std::nullopt}};  // debug mode, the default
    settings.insert(settings.end(), extra.begin(), extra.end());
    auto service = std::make_unique<ApiProcess>(ServiceOptions(settings));
    // EXPECT is used since ASSERT macros need a function returning void; a service that is not
    // ready is still returned to the caller.
    EXPECT_TRUE(service->WaitReady()) << service->Stderr();
    return service;
  }
};

TEST_F(ShutdownTest, RequestInFlightIsAnsweredBeforeTheProcessEnds) {
  // The 60 s grace period is longer than the 30 s allowed to WaitExit below, so an exit in time
  // cannot come from the grace period running out.
  auto service = StartService({{"SHUTDOWN_GRACE_MS", "60000"}});
  const pid_t pid = service->pid();
  // A failed fork leaves pid at -1, and kill(-1, ...) would signal every process the test may
  // signal.
  ASSERT_GT(pid, 0);
  HttpClient idle(service->port());
  auto first = idle.Request("GET", "/cliente/listar");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->status, 200);

  // The lock holds the registration inside the database, which keeps the request in flight for as
  // long as the test needs.
  TableLock lock(db(), "clientes");
  HttpClient slow(service->port());
  ASSERT_TRUE(slow.Send(Registration()));
  // The signal must not go out before the request has reached the database, or it would not count
  // as in flight.
  ASSERT_EQ(LockWaiters(db(), 1).size(), 1u);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(service->WaitStdout("[api-debug] shutting down\n"));
  EXPECT_TRUE(idle.WaitClosed()) << "an idle kept-alive connection is closed at once";
  EXPECT_FALSE(HttpClient(service->port()).connected()) << "new connections are refused";
  EXPECT_TRUE(service->Running());
  // The table is still locked, so not a byte of the answer may have come yet.
  EXPECT_FALSE(slow.HasPendingInput());

  lock.Release();
  auto answer = slow.Read();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.starts_with(R"({"cliente":{"id":0,"cpf":"111")")) << answer->body;
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_EQ(service->WaitExit(std::chrono::seconds(30)), 0) << "well before the grace period ends";
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM clientes"), "1");
  EXPECT_EQ(ServiceSessionsSettlingAt(db(), 0), 0) << "pooled sessions are closed";
  EXPECT_EQ(service->Stderr(), "");
}

// The lock is not released before the checks, so the registration cannot finish and the exit must
// come from the cut. The first row lets 100 ms run out; the second has a 60 s grace period, so
// only SIGINT can end it within the 30 s wait.
TEST_F(ShutdownTest, GracePeriodOrASecondSignalCutsTheWaitShort) {
  struct Case {
    std::string grace_ms;
    int second_signal;  // 0: none
  };
  for (const Case& c : {Case{"100", 0}, Case{"60000", SIGINT}}) {
    SCOPED_TRACE("SHUTDOWN_GRACE_MS=" + c.grace_ms);
    auto service = StartService({{"SHUTDOWN_GRACE_MS", c.grace_ms}});
    const pid_t pid = service->pid();
    ASSERT_GT(pid, 0);
    TableLock lock(db(), "clientes");
    HttpClient slow(service->port());
    ASSERT_TRUE(slow.Send(Registration()));
    ASSERT_EQ(LockWaiters(db(), 1).size(), 1u);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The second signal waits for this line, which shows that the first one has been acted on.
    ASSERT_TRUE(service->WaitStdout("[api-debug] shutting down\n"));
    if (c.second_signal != 0) {
      ASSERT_EQ(::kill(pid, c.second_signal), 0);
    }
    // Status 0 also shows that the process ended by itself: death by SIGTERM would read as 143,
    // which is 128 + 15.
    EXPECT_EQ(service->WaitExit(std::chrono::seconds(30)), 0) << "while the request still waits";
    EXPECT_NE(
        service->Stdout().find("[api-debug] shutdown cut short: 1 request(s) left unanswered\n"),
        std::string::npos)
        << service->Stdout();
    EXPECT_FALSE(slow.Read()) << "the cut request has no answer";
    EXPECT_EQ(service->Stderr(), "");
  }
}

TEST_F(ShutdownTest, IdleServerEndsAtOnce) {
  struct Case {
    int signal;
    std::optional<std::string> mode;
  };
  for (const Case& c : {Case{SIGINT, std::nullopt}, Case{SIGTERM, "release"}}) {
    SCOPED_TRACE(c.signal == SIGINT ? "SIGINT" : "SIGTERM");
    auto service = StartService({{"SHUTDOWN_GRACE_MS", "60000"}, {"API_MODE", c.mode}});
    const pid_t pid = service->pid();
    ASSERT_GT(pid, 0);
    // The served request leaves a kept-alive connection open, which must not delay the exit: 10 s
    // are allowed against a grace period of 60 s.
    HttpClient kept(service->port());
    auto listed = kept.Request("GET", "/cliente/listar");
    ASSERT_TRUE(listed) << listed.error().text;
    ASSERT_EQ(listed->status, 200);

    ASSERT_EQ(::kill(pid, c.signal), 0);
    EXPECT_EQ(service->WaitExit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(kept.WaitClosed());
    // The debug line is expected only in the row without a mode, and must be absent in release
    // mode. The leading newline requires it to start a line of its own after earlier output.
    EXPECT_EQ(service->Stdout().find("\n[api-debug] shutting down\n") != std::string::npos,
              !c.mode.has_value())
        << service->Stdout();
    EXPECT_EQ(service->Stderr(), "");
    EXPECT_EQ(service->Stdout().find(db().Password()), std::string::npos);
    EXPECT_EQ(ServiceSessionsSettlingAt(db(), 0), 0) << "pooled sessions are closed";
  }
}

}  // namespace
}  // namespace testsupport
