// The running service under database trouble and under more requests than it has handler
// threads for: a stopped or restarted server, sessions the server ends in the middle of a
// statement, a server that admits no more sessions, and a full or slow request line.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/pg_activity.h"
#include "tests/support/service.h"

namespace testsupport {
namespace {


constexpr std::string_view kCliente = R"({"cpf":"111","nome":"Ana","senha":"s3nha"})";
constexpr std::string_view kNoClients = R"({"clientes":null})";
constexpr std::string_view kBusy = R"({"message":"server busy, try again later"})";
constexpr std::string_view kJson = "application/json; charset=utf-8";

class FaultsTest : public ServiceTest {
 protected:
  // A stopped server must not outlive the test that stopped it.
  void TearDown() override { db().Start(); }

  // A service of its own on the test cluster, with `extra` settings.
  static std::unique_ptr<ApiProcess> StartService(const Env& extra) {
    auto service = std::make_unique<ApiProcess>(ServiceOptions(extra));
    EXPECT_TRUE(service->WaitReady()) << service->Stderr();
    return service;
  }

  // Waits until `needle` occurs `count` times in the standard output of `service`; the count
  // it reached.
  static size_t WaitOccurrences(const ApiProcess& service, std::string_view needle, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      const std::string out = service.Stdout();
      size_t n = 0;
      for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
        ++n;
      if (n >= count || std::chrono::steady_clock::now() > deadline) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Three lists, each of another table, each held up by a lock on its table and so on a session
  // of its own (statements alike wait behind one another on one session). Each is sent once the
  // one before waits for its lock. The locks go when `locks` is cleared.
  struct HeldList {
    std::future<Response> answer;
    std::string_view expected;
  };
  static std::vector<HeldList> HeldLists(std::vector<std::unique_ptr<TableLock>>& locks) {
    static constexpr struct {
      const char *table, *route;
      std::string_view expected;
    } kLists[] = {
        {"clientes", "/cliente/listar", kNoClients},
        {"condominios", "/condominio/listar", R"({"condominios":null})"},
        {"imoveis", "/imovel/listar", R"({"imoveis":null})"},
    };
    std::vector<HeldList> lists;
    for (const auto& [table, route, expected] : kLists) {
      locks.push_back(std::make_unique<TableLock>(db(), table));
      lists.push_back({std::async(std::launch::async, [route = route] { return Get(route); }),
                       expected});
      LockWaiters(db(), lists.size());
    }
    return lists;
  }

  // Leaves at least three sessions idle in the shared service's pool: three lists held up by
  // locks, then let go.
  static void FillPool() {
    std::vector<std::unique_ptr<TableLock>> locks;
    std::vector<HeldList> lists = HeldLists(locks);
    locks.clear();
    for (auto& list : lists) EXPECT_EQ(list.answer.get().body, list.expected);
  }

  // A GET /cliente/listar sent on a connection of its own, its answer not read yet.
  static std::unique_ptr<HttpClient> SendList(int port) {
    auto client = std::make_unique<HttpClient>(port);
    EXPECT_TRUE(client->Send(
        "GET /cliente/listar HTTP/1.1\r\nHost: x\r\nOrigin: http://site.example\r\n\r\n"));
    return client;
  }

  static Response ReadAnswer(HttpClient& client) {
    auto res = client.Read();
    EXPECT_TRUE(res) << res.error().text;
    return res.value_or(Response{});
  }

  static void ExpectBusy(const Response& res) {
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, kBusy);
    EXPECT_EQ(res.Header("Content-Type"), kJson);
  }
};

// ---- Database faults ----

TEST_F(FaultsTest, ServerStoppedWhileServing) {
  FillPool();
  db().Stop();
  const std::string refused = R"({"message":"connecting over tcp to 127.0.0.1:)" +
                              std::to_string(db().Port()) + R"(: connection refused"})";
  struct Case {
    std::string method, target;
    std::string_view body;
    Headers headers;
    int status;
    std::string answer;  // empty: not compared
  };
  const Case cases[] = {
      {"GET", "/cliente/listar", "", {}, 500, refused},
      {"POST", "/cliente/cadastrar", kCliente, {}, 500, refused},
      {"GET", "/imovel/buscar/1", "", {}, 500, refused},
      {"GET", "/nada", "", {}, 404, "404 page not found"},
      {"OPTIONS", "/cliente/cadastrar", "", {{"Origin", "http://site.example"}}, 204, ""},
      {"POST", "/cliente/cadastrar", "{", {}, 400, ""},
  };
  // Twice over: more requests that need the server than there are sessions in the pool.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + std::string(c.body));
      const Response res = Call(c.method, c.target, c.body, c.headers);
      EXPECT_EQ(res.status, c.status);
      if (!c.answer.empty()) {
        EXPECT_EQ(res.body, c.answer);
      }
    }
  }
  db().Start();
  EXPECT_EQ(Get("/cliente/listar").body, kNoClients) << "the very next request";
  EXPECT_EQ(Post("/cliente/cadastrar", kCliente).status, 200);
  EXPECT_EQ(Count("clientes"), "1");
}

// Pooled sessions from before the restart are found out when leased, and replaced.
TEST_F(FaultsTest, ServerRestartedBetweenRequests) {
  FillPool();
  db().Stop();
  db().Start();
  std::vector<std::unique_ptr<TableLock>> locks;
  std::vector<HeldList> lists = HeldLists(locks);
  locks.clear();
  for (auto& list : lists) EXPECT_EQ(list.answer.get().body, list.expected);
  EXPECT_EQ(Post("/cliente/cadastrar", kCliente).status, 200);
}

// The statement is not run again: the answer is the failure, and the write never happened.
TEST_F(FaultsTest, SessionEndedInTheMiddleOfAStatement) {
  const std::pair<std::string, std::string_view> requests[] = {
      {"/cliente/cadastrar", kCliente},
      {"/cliente/listar", ""},
  };
  for (const auto& [target, body] : requests) {
    SCOPED_TRACE(target);
    const bool read = body.empty();
    ASSERT_TRUE(db().Reset());
    TableLock lock(db(), "clientes");
    auto pending = std::async(std::launch::async, [target = target, body = body, read] {
      return Call(read ? "GET" : "POST", target, body);
    });
    const std::vector<std::string> waiting = LockWaiters(db(), 1);
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_EQ(db().Scalar("SELECT pg_terminate_backend(" + waiting[0] + ")"), "t");
    if (read) {
      // A read is sent again on another session, where it waits for the lock once more.
      for (int i = 0; i < 500; ++i) {
        const auto again = LockWaiters(db(), 1);
        if (!again.empty() && again[0] != waiting[0]) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      lock.Release();
      const Response listed = pending.get();
      EXPECT_EQ(listed.status, 200);
      EXPECT_EQ(listed.body, kNoClients);
    } else {
      // A write that may have reached the server is not sent again.
      const Response ended = pending.get();
      EXPECT_EQ(ended.status, 500);
      EXPECT_EQ(ended.body,
                R"({"message":"postgres: terminating connection due to administrator command"})");
      lock.Release();
    }
    EXPECT_EQ(Count("clientes"), "0");
    EXPECT_EQ(Get("/cliente/listar").body, kNoClients);
    EXPECT_EQ(Post("/cliente/cadastrar", kCliente).status, 200);
    EXPECT_EQ(Count("clientes"), "1");
  }
}

// Only a role other than a superuser is held to a connection limit.
TEST_F(FaultsTest, ServerAdmittingNoMoreSessions) {
  ASSERT_TRUE(db().Exec(R"(
    DO $$ BEGIN
      IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'api_limited') THEN
        CREATE ROLE api_limited LOGIN PASSWORD 'limited-pw';
      END IF;
    END $$;
    ALTER ROLE api_limited CONNECTION LIMIT 1;
    GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA public TO api_limited;
    GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO api_limited;)"));
  const std::string limited = "host=" + db().Host() + " port=" + std::to_string(db().Port()) +
                              " dbname=" + db().DbName() +
                              " user=api_limited password=limited-pw sslmode=disable";
  const std::string refused =
      R"({"message":"postgres: too many connections for role \"api_limited\""})";
  for (const char* pool_size : {"0", "4"}) {
    SCOPED_TRACE(std::string("DB_POOL_SIZE=") + pool_size);
    auto service = StartService({{"API_MODE", std::nullopt},  // debug: the most console output
                                 {"DB_USER", "api_limited"},
                                 {"DB_PASSWORD", "limited-pw"},
                                 {"DB_POOL_SIZE", pool_size}});
    PGconn* slot = PQconnectdb(limited.c_str());
    ASSERT_EQ(PQstatus(slot), CONNECTION_OK) << PQerrorMessage(slot);
    for (const auto& [method, target, body] :
         {std::tuple{"GET", "/cliente/listar", std::string_view()},
          std::tuple{"POST", "/cliente/cadastrar", kCliente}}) {
      auto res = Request(service->port(), method, target, {}, body);
      ASSERT_TRUE(res) << res.error().text;
      EXPECT_EQ(res->status, 500) << target;
      EXPECT_EQ(res->body, refused) << target;
    }
    EXPECT_TRUE(service->Running());
    PQfinish(slot);
    // The slot is free once the server has ended the holder's session.
    Response refusal;
    refusal.body = refused;
    api::Result<Response> res = refusal;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (res && res->body == refused && std::chrono::steady_clock::now() < deadline) {
      res = Request(service->port(), "GET", "/cliente/listar");
    }
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body, kNoClients);
    EXPECT_EQ((service->Stdout() + service->Stderr()).find("limited-pw"), std::string::npos);
  }
}

// Bursts of reads that fail, of either kind (refused by the server, or refused before it), sent
// together on sessions that served lookups before: each gets its answer, and every route keeps
// working.
TEST_F(FaultsTest, BurstsOfFailingReadsAreAllAnsweredAndLeaveEveryRouteWorking) {
  auto service = StartService({});
  const int port = service->port();
  const auto burst = [port](std::string_view method, std::string_view target,
                            std::string_view body) {
    std::vector<std::future<api::Result<Response>>> sent;
    for (int i = 0; i < 40; ++i) {
      sent.push_back(std::async(std::launch::async, [=] {
        return Request(port, method, target, {}, body);
      }));
    }
    std::vector<Response> answers;
    for (auto& s : sent) {
      auto res = s.get();
      EXPECT_TRUE(res) << res.error().text;
      if (res) answers.push_back(*res);
    }
    return answers;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 5; ++i) {
      auto res = Request(port, "GET", "/imovel/buscar/1");
      ASSERT_TRUE(res) << res.error().text;
      ASSERT_EQ(res->status, 200) << res->body;
    }
    for (const Response& r : burst("GET", "/imovel/buscar/9223372036854775808", "")) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body,
                R"({"message":"database: parameter $1: unsigned values of 2^63 or more are not supported"})");
    }
    // The login answers its store failures 400.
    for (const Response& r : burst("POST", "/Login", R"({"cpf":"a\u0000b","password":"x"})")) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body,
                R"({"message":"database: parameter $1: text with a NUL character cannot be stored"})");
    }
    for (const char* target : {"/imovel/buscar/1", "/cliente/listar", "/condominio/listar"}) {
      auto res = Request(port, "GET", target);
      ASSERT_TRUE(res) << res.error().text;
      EXPECT_EQ(res->status, 200) << target << " " << res->body;
    }
  }
}

// A statement held up by a locked table holds up only its own session: other requests are not
// sent behind it once it has shown no sign of life for a while, an overflow session takes them,
// and the held request is answered once the lock goes.
TEST_F(FaultsTest, ALockedTableHoldsUpOnlyItsOwnSession) {
  auto service = StartService(
      {{"DB_POOL_SIZE", "1"}, {"DB_POOL_OVERFLOW", "1"}, {"DB_POOL_WAIT_MS", "5000"}});
  TableLock lock(db(), "imoveis");
  auto held = std::make_unique<HttpClient>(service->port());
  ASSERT_TRUE(held->Send("GET /imovel/listar HTTP/1.1\r\nHost: x\r\n\r\n"));
  LockWaiters(db(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past DB_STUCK_MS
  for (int i = 0; i < 10; ++i) {
    for (const char* target : {"/cliente/listar", "/condominio/listar"}) {
      auto res = Request(service->port(), "GET", target);
      ASSERT_TRUE(res) << res.error().text;
      EXPECT_EQ(res->status, 200) << target << " " << res->body;
    }
  }
  // Each I/O thread opens its share of the pool and of the overflow, rounded up: one of each.
  const int loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(std::stoi(db().Scalar(std::string("SELECT count(*) ") + kServiceSessions)), 2 * loops)
      << "the pool and its overflow sessions at most";
  EXPECT_FALSE(held->HasPendingInput());
  lock.Release();
  EXPECT_EQ(ReadAnswer(*held).body, R"({"imoveis":null})");
}

// Clients held up by a locked table keep at most half of each loop's sessions (a statement goes
// behind itself once it is next on its share of them), and never more than DB_PIPELINE_DEPTH
// statements on one session: the rest wait in the pool's line. Every other route is answered as
// usual meanwhile (other tables' reads and writes, logins, and requests that fail before the
// database, which get their answers at once), with the default pool and with one session per
// loop (a spare one opens beside the held one), and every held client is answered when the lock
// ends.
TEST_F(FaultsTest, ALockedTableLeavesTheOtherTablesTheirSessions) {
  constexpr std::string_view kUnknownLogin = R"({"cpf":"000.000.000-00","senha":"nada"})";
  struct Route {
    const char* method;
    const char* target;
    std::string_view body;
  };
  const std::vector<Route> routes = {
      {"POST", "/Login", kUnknownLogin},
      {"POST", "/cliente/cadastrar", "{"},
      {"POST", "/funcionario/cadastro", R"({"numero_de_filhos":"dois"})"},
      {"POST", "/Login", "[]"},
      {"GET", "/imovel/buscar/abc", ""},
      {"POST", "/funcionario/atualizar/%20", R"({"nome":"x"})"},
      {"POST", "/funcionario/atualizar/12x", R"({"nome":"x"})"},
  };
  const int loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  struct Case {
    const char* what;
    Env settings;
    int held;
    int held_sessions_per_loop;  // at most
  };
  const Case cases[] = {
      {"the default pool, a thousand held", {}, 1000, 4},
      {"one session per loop", {{"DB_POOL_SIZE", std::to_string(loops)}}, 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int admin_port = FreePort();
    Env settings = c.settings;
    settings.emplace_back("ADMIN_PORT", std::to_string(admin_port));
    auto service = StartService(settings);
    const auto metric = [&](std::string_view name) {
      auto res = Request(admin_port, "GET", "/metrics");
      EXPECT_TRUE(res) << res.error().text;
      const std::string body = res ? res->body : "";
      const size_t at = body.find("\n" + std::string(name) + " ");
      return at == std::string::npos ? -1.0 : std::stod(body.substr(at + name.size() + 2));
    };
    std::vector<Response> unlocked;
    for (const Route& r : routes) {
      auto res = Request(service->port(), r.method, r.target, {}, r.body);
      ASSERT_TRUE(res) << res.error().text;
      unlocked.push_back(*res);
    }
    TableLock lock(db(), "imoveis");
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < c.held; ++i) {
      held.push_back(std::make_unique<HttpClient>(service->port()));
      ASSERT_TRUE(held.back()->Send("GET /imovel/listar HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    const std::string waiting_on_lock = std::string("SELECT count(*) ") + kServiceSessions +
                                        " AND wait_event_type = 'Lock'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::stoi(db().Scalar(waiting_on_lock)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every held list placed (a read sent in the same turn as one of them would share its group,
    // and wait behind the lock with it; slow builds take a while for a thousand), and past
    // DB_STUCK_MS.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.held));
    for (int i = 0; i < 5; ++i) {
      for (const char* target : {"/cliente/listar", "/condominio/listar", "/funcionario/todos"}) {
        auto res = Request(service->port(), "GET", target);
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(res->status, 200) << target << " " << res->body;
      }
      auto written = Request(service->port(), "POST", "/condominio/cadastrar", {}, "{}");
      ASSERT_TRUE(written) << written.error().text;
      EXPECT_EQ(written->status, 200) << written->body;
      for (size_t k = 0; k < routes.size(); ++k) {
        auto res = Request(service->port(), routes[k].method, routes[k].target, {}, routes[k].body);
        ASSERT_TRUE(res) << routes[k].target << ": " << res.error().text;
        EXPECT_EQ(res->status, unlocked[k].status) << routes[k].target;
        EXPECT_EQ(res->body, unlocked[k].body) << routes[k].target;
      }
    }
    const int held_sessions = std::stoi(db().Scalar(waiting_on_lock));
    EXPECT_LE(held_sessions, c.held_sessions_per_loop * loops) << "half of each loop's sessions";
    EXPECT_LE(metric("api_db_session_statements_max"), 8) << "DB_PIPELINE_DEPTH";
    EXPECT_LE(metric("api_db_statements_in_flight"), 8 * held_sessions);
    EXPECT_GE(metric("api_db_pool_waiting_requests"), c.held - 8 * held_sessions);
    for (auto& h : held) EXPECT_FALSE(h->HasPendingInput());
    lock.Release();
    for (auto& h : held) EXPECT_EQ(ReadAnswer(*h).body, R"({"imoveis":null})");
  }
}

// ---- Overload ----

// Password work has a line of its own, bounded in length (MAX_PENDING_REQUESTS beyond the idle
// threads) and in time (QUEUE_TIMEOUT_MS): past either a registration or login is answered busy,
// with the usual access line and cross-origin headers, and a turned-away registration stores
// nothing.
TEST_F(FaultsTest, PasswordWorkHasABoundedLine) {
  const auto send_all = [](int port, std::string_view target, std::string_view body, int n) {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<HttpClient>(port));
      EXPECT_TRUE(clients.back()->Send("POST " + std::string(target) +
                                       " HTTP/1.1\r\nHost: x\r\nOrigin: http://site.example\r\n"
                                       "Content-Length: " + std::to_string(body.size()) +
                                       "\r\n\r\n" +
                                       std::string(body)));
    }
    std::vector<Response> answers;
    for (auto& c : clients) answers.push_back(ReadAnswer(*c));
    return answers;
  };
  const auto count = [](const std::vector<Response>& answers, int status) {
    return std::count_if(answers.begin(), answers.end(),
                         [&](const Response& r) { return r.status == status; });
  };
  {
    auto service = StartService({{"MAX_PENDING_REQUESTS", "0"}});
    const auto answers = send_all(service->port(), "/cliente/cadastrar", kCliente, 24);
    EXPECT_GT(count(answers, 503), 0) << "no line: only idle threads take work";
    EXPECT_EQ(count(answers, 200) + count(answers, 503), 24);
    for (const Response& r : answers) {
      if (r.status != 503) continue;
      ExpectBusy(r);
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    }
    EXPECT_EQ(Count("clientes"), std::to_string(count(answers, 200)))
        << "turned-away registrations store nothing";
    EXPECT_EQ(WaitOccurrences(*service, "| 503 |", count(answers, 503)),
              static_cast<size_t>(count(answers, 503)));
  }
  {
    auto service = StartService({{"QUEUE_TIMEOUT_MS", "50"}});
    ASSERT_EQ(Post("/cliente/cadastrar", kCliente).status, 200);
    const auto answers =
        send_all(service->port(), "/Login", R"({"cpf":"111","password":"s3nha"})", 24);
    EXPECT_GT(count(answers, 503), 0) << "each check takes longer than the line may wait";
    EXPECT_GT(count(answers, 200), 0);
    EXPECT_EQ(count(answers, 200) + count(answers, 503), 24);
  }
}

// Logins waiting on bcrypt hold up no read: a read that comes after many of them (more than a
// shared count of 64 places would let in) waits only for their database reads, not for their
// hashes, so it is answered while most of them are still waiting.
TEST_F(FaultsTest, LoginsWaitingOnPasswordWorkHoldUpNoRead) {
  // 100 checks on a busy machine (or under a sanitizer) can take longer than the usual bound.
  auto service = StartService({{"QUEUE_TIMEOUT_MS", "300000"}});
  auto registered = Request(service->port(), "POST", "/cliente/cadastrar", {}, kCliente);
  ASSERT_TRUE(registered) << registered.error().text;
  ASSERT_EQ(registered->status, 200);
  constexpr std::string_view kLogin = R"({"cpf":"111","password":"s3nha"})";
  constexpr size_t kLogins = 100;
  std::vector<std::unique_ptr<HttpClient>> logins;
  for (size_t i = 0; i < kLogins; ++i) {
    logins.push_back(std::make_unique<HttpClient>(service->port()));
    ASSERT_TRUE(logins.back()->Send("POST /Login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(kLogin.size()) + "\r\n\r\n" +
                                    std::string(kLogin)));
  }
  auto read = Request(service->port(), "GET", "/cliente/listar");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->status, 200) << read->body;
  const auto answered = std::count_if(logins.begin(), logins.end(),
                                      [](auto& login) { return login->HasPendingInput(); });
  EXPECT_LT(answered, static_cast<std::ptrdiff_t>(kLogins / 2))
      << "the read waited for the logins' password checks";
  // The checks run at a lower priority than anything else on the machine: under a parallel
  // test run they may take far longer than one answer's usual wait.
  for (auto& login : logins) {
    auto res = login->Read(/*head=*/false, std::chrono::seconds(300));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 200);
  }
}

// Each I/O thread has its share of DB_POOL_SIZE (here one session each), and one spare beside it
// once that one is stuck. Lists held up by locked tables on both of them leave another statement
// nowhere to go but the wait, bounded by DB_POOL_WAIT_MS, while copies of the held lists wait
// behind them for as long as the locks last.
TEST_F(FaultsTest, WaitingForAPooledSessionIsBounded) {
  auto service =
      StartService({{"DB_POOL_SIZE", "1"}, {"DB_POOL_WAIT_MS", "200"}});
  const size_t loops = std::max(1u, std::thread::hardware_concurrency());
  TableLock clients(db(), "clientes");
  TableLock condominiums(db(), "condominios");
  // Connections go to the I/O threads in turn: one held list of each table on each.
  std::vector<std::unique_ptr<HttpClient>> held;
  const auto hold = [&](std::string_view target) {
    for (size_t i = 0; i < loops; ++i) {
      held.push_back(std::make_unique<HttpClient>(service->port()));
      EXPECT_TRUE(held.back()->Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    LockWaiters(db(), held.size());
    // Until its session has been silent for DB_STUCK_MS, a request may still be sent behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  hold("/cliente/listar");
  hold("/condominio/listar");
  // The same lists wait behind their copies, however long the locks last.
  for (size_t i = 0; i < 2 * loops; ++i) held.push_back(SendList(service->port()));
  auto other = Request(service->port(), "GET", "/funcionario/todos");
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(other->status, 500);
  EXPECT_EQ(other->body,
            R"json({"message":"database: no free connection after 200 ms (pool size 1)"})json");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& h : held) EXPECT_FALSE(h->HasPendingInput()) << "past DB_POOL_WAIT_MS, still held";
  clients.Release();
  condominiums.Release();
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(ReadAnswer(*held[i]).body,
              i >= loops && i < 2 * loops ? R"({"condominios":null})" : kNoClients);
  }
}

// A list counts against the room for answers not yet taken (MAX_PENDING_ANSWER_BYTES) while it
// is written: one longer than a quarter of the room is answered busy, and so is one that expects
// more room than the answers still being taken leave; short lists still fit, and once those
// answers are gone the long list is served again.
TEST_F(FaultsTest, ListsBeingWrittenCountAgainstTheRoomForUnreadAnswers) {
  ASSERT_EQ(Post("/condominio/cadastrar", "{}").status, 200);
  ASSERT_TRUE(db().Exec(
      "INSERT INTO imoveis (tipo, preco, area_total, estado, num_quartos, num_banheiros, "
      "id_condominio) SELECT 'apartamento', g, 80, 'novo', 2, 1, 1 "
      "FROM generate_series(1, 40000) g"));
  const size_t size = Get("/imovel/listar").body.size();
  ASSERT_GT(size, 6'000'000u) << "more than the kernel's buffers take off an unread answer";

  auto narrow = StartService({{"MAX_PENDING_ANSWER_BYTES", std::to_string(size * 2)}});
  auto refused = Request(narrow->port(), "GET", "/imovel/listar");
  ASSERT_TRUE(refused) << refused.error().text;
  ExpectBusy(*refused);
  narrow.reset();

  auto service = StartService({{"MAX_PENDING_ANSWER_BYTES", std::to_string(size * 4 + size / 2)}});
  auto first = Request(service->port(), "GET", "/imovel/listar");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body.size(), size);

  std::vector<int> unread;
  const std::string request = "GET /imovel/listar HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    unread.push_back(ConnectWithSmallWindow(service->port()));
    ASSERT_GE(unread.back(), 0);
    ASSERT_EQ(::send(unread.back(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd answer_started{unread.back(), POLLIN, 0};
    ASSERT_EQ(::poll(&answer_started, 1, 10'000), 1) << "unread list " << i << " did not begin";
  }
  auto second = Request(service->port(), "GET", "/imovel/listar");
  ASSERT_TRUE(second) << second.error().text;
  ExpectBusy(*second);
  auto short_list = Request(service->port(), "GET", "/condominio/listar");
  ASSERT_TRUE(short_list) << short_list.error().text;
  EXPECT_EQ(short_list->status, 200);

  for (int fd : unread) ::close(fd);
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = Request(service->port(), "GET", "/imovel/listar");
    ASSERT_TRUE(again) << again.error().text;
    status = again->status;
  }
  EXPECT_EQ(status, 200) << "the list is served again once the unread answer is gone";
}

}  // namespace
}  // namespace testsupport
