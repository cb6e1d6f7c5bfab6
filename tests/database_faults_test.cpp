// The database layer against a real server that misbehaves, or a network that does: reads that
// fail together, two loops sharing a pool, a proxy that swallows or forgets, a table that grows
// between two lists, a commit that fails, sessions ended under lists, and a read that writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/database.h"
#include "internal/loop/loop.h"
#include "internal/pg/result.h"
#include "tests/pg_activity.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/pg_cluster.h"

namespace api::database {
namespace {

using testsupport::FaultProxy;
using testsupport::PgCluster;
using namespace std::chrono_literals;

PgCluster& pg() { return PgCluster::Shared(); }

struct Number {
  int64_t n = 0;
};
constexpr Column<Number> kNumber[] = {{&Number::n}};

// A handle of its own, one statement, the handle closed: as a request does.
Task<Result<Number>> LookupOnce(std::string sql, std::vector<std::string> args,
                                Intent intent = Intent::kRead) {
  auto h = co_await ConnectDB();
  if (!h) co_return std::unexpected(h.error());
  // (g++ 12 takes a braced list inside a co_await expression for an array: the call goes first.)
  auto sent = args.empty() ? h->Lookup<Number>(sql, {}, kNumber, intent)
                           : h->Lookup<Number>(sql, {std::string_view(args[0])}, kNumber, intent);
  co_return co_await std::move(sent);
}

// A lookup whose parameter is refused before it reaches the server.
Task<Result<Number>> LookupUnsendable() {
  auto h = co_await ConnectDB();
  if (!h) co_return std::unexpected(h.error());
  auto sent = h->Lookup<Number>("SELECT $1::int8", {uint64_t{1} << 63}, kNumber, Intent::kRead);
  co_return co_await std::move(sent);
}

Task<Status> ExecOnce(std::string sql, int64_t arg) {
  auto h = co_await ConnectDB();
  if (!h) co_return std::unexpected(h.error());
  auto sent = h->Exec(sql, {arg});
  co_return co_await std::move(sent);
}

// Runs `n` copies of a task made by `make(i)` side by side on one loop; their outcomes.
template <class T, class Make>
std::vector<T> Together(int n, Make make) {
  std::vector<T> out(static_cast<size_t>(n), Fail("not run"));
  std::vector<Task<void>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back([](Task<T> t, T& slot) -> Task<void> { slot = co_await std::move(t); }(
        make(i), out[static_cast<size_t>(i)]));
  }
  loop::RunAllToEnd(std::move(tasks));
  return out;
}

class DatabaseFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pg().Reset()); }
  static void UsePool(PoolSettings settings) {
    if (settings.conninfo.empty()) settings.conninfo = pg().ConnInfo();
    OpenPool(std::move(settings));
  }
  // The connection string of the test cluster, reached through `proxy`.
  static std::string Through(const FaultProxy& proxy) {
    std::string c = pg().ConnInfo();
    const std::string port = "port=" + std::to_string(pg().Port());
    return c.replace(c.find(port), port.size(), "port=" + std::to_string(proxy.Port()));
  }
};

// Forty reads that the server refuses, sent together on sessions that served reads before:
// forty answers, and good reads work afterwards, again and again.
TEST_F(DatabaseFaultsTest, ABurstOfFailingReadsIsAnsweredAndLeavesThePoolWorking) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "statement cache on" : "statement cache off");
    UsePool(PoolSettings{.size = 4, .statement_cache = cache});
    loop::Thread thread;
    for (int burst = 0; burst < 3; ++burst) {
      const auto good = Together<Result<Number>>(8, [](int i) {
        return LookupOnce("SELECT $1::int8", {std::to_string(i)});
      });
      for (int i = 0; i < 8; ++i) ASSERT_EQ(good[i].value_or(Number{-1}).n, i);
      const auto bad = Together<Result<Number>>(40, [](int i) {
        switch (i % 3) {
          case 0: return LookupOnce("SELECT $1::int8", {"9223372036854775808"});
          case 1: return LookupOnce("SELECT $1::int8", {std::string("a\0b", 3)});
          default: return LookupUnsendable();
        }
      });
      for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(bad[i].has_value());
        static const char* const kWant[] = {
            "postgres: value \"9223372036854775808\" is out of range for type bigint",
            "database: parameter $1: text with a NUL character cannot be stored",
            "database: parameter $1: unsigned values of 2^63 or more are not supported"};
        EXPECT_EQ(bad[i].error().text, kWant[i % 3]);
      }
    }
    // On a loop that lives on, the same.
    auto after = thread.Run(LookupOnce("SELECT 7", {}));
    ASSERT_TRUE(after.has_value()) << after.error().text;
    EXPECT_EQ(after->n, 7);
  }
}

// Two loops share one pool, each with a session of its own taking one statement at a time, while
// handles on both wait for them. ThreadSanitizer runs this one too.
TEST_F(DatabaseFaultsTest, TwoLoopsShareAPoolWithHandlesWaiting) {
  UsePool(PoolSettings{.size = 2, .pipeline_depth = 1, .loops = 2});
  loop::Thread a, b;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (loop::Thread* t : {&a, &b}) {
    for (int c = 0; c < 10; ++c) {
      callers.emplace_back([t, c, &answered] {
        for (int i = 0; i < 30; ++i) {
          const int64_t want = c * 100 + i;
          auto got = t->Run(LookupOnce("SELECT $1::int8", {std::to_string(want)}));
          if (got && got->n == want) ++answered;
          else ADD_FAILURE() << (got ? "wrong row" : got.error().text);
        }
      });
    }
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered.load(), 600);
  EXPECT_EQ(CurrentStats().open, 2u);
}

// A proxy that passes the start-up through and then swallows everything: opening a session is
// bounded as a whole (its first statement too), so each handle gets its answer within the bound
// and the session is dropped.
TEST_F(DatabaseFaultsTest, ASessionThatNeverAnswersItsFirstStatementIsGivenUpInTime) {
  FaultProxy proxy(pg().Host(), pg().Port());
  ASSERT_NE(proxy.Port(), 0);
  proxy.SetMode(FaultProxy::Mode::kSwallowAfterStartup);
  UsePool(PoolSettings{.size = 2, .wait = 1000ms, .connect_timeout = 1000ms,
                       .conninfo = Through(proxy)});
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto got = loop::Await(LookupOnce("SELECT 1", {}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "connecting over tcp to 127.0.0.1:" + std::to_string(proxy.Port()) +
                                    ": timeout expired")
        << got.error().text;
    EXPECT_EQ(got.error().kind, ErrorKind::kUnreachable);
    EXPECT_LT(took, 3s);
  }
  EXPECT_EQ(CurrentStats().open, 0u);
  proxy.SetMode(FaultProxy::Mode::kForward);
  auto fine = loop::Await(LookupOnce("SELECT 3", {}));
  ASSERT_TRUE(fine.has_value()) << fine.error().text;
  EXPECT_EQ(fine->n, 3);
}

// Sessions that the network forgot (a failover, a middlebox that lost its table) answer their
// next statement with a reset: a read on one is sent again on another session and succeeds; a
// write that may have reached the server is not sent again, and the idle sessions lost with its
// own are not tried with the next one.
TEST_F(DatabaseFaultsTest, ReadsOnSessionsTheNetworkForgotAreSentAgain) {
  FaultProxy proxy(pg().Host(), pg().Port());
  ASSERT_NE(proxy.Port(), 0);
  UsePool(PoolSettings{.size = 4, .conninfo = Through(proxy)});
  loop::Thread thread;
  // Four sessions open and idle.
  std::vector<std::thread> openers;
  // Four different statements: copies of one would share sessions past half of them.
  for (int i = 0; i < 4; ++i) {
    openers.emplace_back([&, i] {
      const std::string sql = "SELECT " + std::to_string(i) + " FROM pg_sleep(0.2)";
      EXPECT_TRUE(thread.Run(LookupOnce(sql, {})).has_value());
    });
  }
  for (auto& o : openers) o.join();
  ASSERT_EQ(CurrentStats().open, 4u);
  proxy.ForgetAll();
  for (int i = 0; i < 6; ++i) {
    auto got = thread.Run(LookupOnce("SELECT $1::int8", {std::to_string(i)}));
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().text;
    EXPECT_EQ(got->n, i);
  }
  proxy.ForgetAll();
  auto written = thread.Run(ExecOnce(
      "INSERT INTO enderecos (rua, numero, cidade, estado, cep) VALUES ('r', $1, 'c', 'e', 'p')",
      7));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ErrorKind::kConnectionLost);
  EXPECT_EQ(pg().Scalar("SELECT count(*) FROM enderecos"), "0");
  EXPECT_TRUE(thread.Run(ExecOnce(
      "INSERT INTO enderecos (rua, numero, cidade, estado, cep) VALUES ('r', $1, 'c', 'e', 'p')",
      8)).has_value());
}

// A list's rows reach the caller as the server sends them whatever the same list gave before:
// here the second run, after a tiny first one, is held by a lock that only the sight of its
// first row releases. Were it gathered whole, it would run into its time limit.
TEST_F(DatabaseFaultsTest, AListIsReadRowByRowEvenAfterASmallResult) {
  UsePool(PoolSettings{.size = 1, .statement_timeout = 10000ms});
  struct Row {
    int64_t n = 0;
    std::string filler;
  };
  const Column<Row> columns[] = {{&Row::n}, {&Row::filler}};
  const char* sql =
      "SELECT g, repeat('x', $1::int) || CASE WHEN g = 3 THEN pg_advisory_lock(8)::text ELSE '' "
      "END FROM generate_series(1, $2::int) g";
  pg::ConnPtr holder(PQconnectdb(pg().ConnInfo().c_str()));
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  loop::Thread thread;
  const auto list = [&](int64_t width, int64_t rows, std::vector<int64_t>& seen) {
    return thread.Run([](const char* text, int64_t w, int64_t r, std::span<const Column<Row>> cols,
                         std::vector<int64_t>& out, PGconn* lock) -> Task<Status> {
      auto h = co_await ConnectDB();
      if (!h) co_return std::unexpected(h.error());
      auto sent = h->List<Row>(text, {w, r}, cols, Intent::kRead, [&](const Row& row) {
        out.push_back(row.n);
        if (row.n == 1) pg::ResultPtr(PQexec(lock, "SELECT pg_advisory_unlock(8)"));
      });
      co_return co_await std::move(sent);
    }(sql, width, rows, columns, seen, holder.get()));
  };
  std::vector<int64_t> small, big;
  ASSERT_TRUE(list(1, 2, small).has_value());
  ASSERT_EQ(PQresultStatus(pg::ResultPtr(PQexec(holder.get(), "SELECT pg_advisory_lock(8)")).get()),
            PGRES_TUPLES_OK);
  Status listed = list(65536, 20, big);
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
  EXPECT_EQ(big.size(), 20u);
}

// An error that comes at a statement's Sync (where a deferred constraint is checked, at commit)
// is that statement's failure; nothing is stored, and the session goes on.
TEST_F(DatabaseFaultsTest, AWriteThatFailsAtCommitIsAFailure) {
  ASSERT_TRUE(pg().Exec(
      "ALTER TABLE imoveis ADD CONSTRAINT deferred_f FOREIGN KEY (id_condominio) REFERENCES "
      "condominios(id) DEFERRABLE INITIALLY DEFERRED NOT VALID"));
  const char* insert =
      "INSERT INTO imoveis (tipo, preco, area_total, estado, num_quartos, num_banheiros, "
      "id_condominio) VALUES ('casa', 1, 1, 'novo', 1, 1, $1)";
  for (size_t size : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(size);
    UsePool(PoolSettings{.size = size});
    const auto got = Together<Status>(10, [&](int i) { return ExecOnce(insert, 1000 + i); });
    for (const Status& s : got) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text,
                "postgres: insert or update on table \"imoveis\" violates foreign key constraint "
                "\"deferred_f\"");
      EXPECT_EQ(s.error().kind, ErrorKind::kStatementFailed);
    }
    EXPECT_EQ(pg().Scalar("SELECT count(*) FROM imoveis"), "0");
    auto after = loop::Await(LookupOnce("SELECT 5", {}));
    EXPECT_EQ(after.value_or(Number{}).n, 5);
  }
  ASSERT_TRUE(pg().Exec("ALTER TABLE imoveis DROP CONSTRAINT deferred_f"));
}

// Sessions ended again and again while lists of many rows run on them: every list ends with an
// answer, nothing stays counted as busy or waiting, and the pool works afterwards.
TEST_F(DatabaseFaultsTest, SessionsKilledUnderListsLeaveNothingBehind) {
  UsePool(PoolSettings{.size = 4});
  std::atomic<bool> stop{false};
  std::thread killer([&] {
    while (!stop) {
      pg().Scalar(
          "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
          "current_database() AND backend_type = 'client backend' AND pid <> pg_backend_pid() "
          "AND query LIKE 'SELECT g, repeat%'");
      std::this_thread::sleep_for(20ms);
    }
  });
  struct Row {
    int64_t n = 0;
    std::string filler;
  };
  const Column<Row> columns[] = {{&Row::n}, {&Row::filler}};
  const auto lists = Together<Status>(24, [&](int) -> Task<Status> {
    return [](std::span<const Column<Row>> cols) -> Task<Status> {
      for (int round = 0; round < 5; ++round) {
        auto h = co_await ConnectDB();
        if (!h) continue;
        int64_t rows = 0;
        auto sent = h->List<Row>("SELECT g, repeat('x', 1000) FROM generate_series(1, 3000) g", {},
                                 cols, Intent::kRead, [&](const Row&) { ++rows; });
        Status s = co_await std::move(sent);
        if (s && rows != 3000) co_return Fail("a list that succeeded lost rows");
      }
      co_return Ok();
    }(columns);
  });
  stop = true;
  killer.join();
  for (const Status& s : lists) EXPECT_TRUE(s.has_value()) << s.error().text;
  const PoolStats stats = CurrentStats();
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(stats.open, stats.idle);  // nothing left in flight (the loop has ended: none open)
  EXPECT_EQ(loop::Await(LookupOnce("SELECT 9", {})).value_or(Number{}).n, 9);
}

// Statements that write state so, even when they are SELECTs: each has its own Sync, so a read
// that fails beside them rolls none of them back.
TEST_F(DatabaseFaultsTest, AStatementStatedAsAWriteIsNeverRolledBackWithAFailingRead) {
  ASSERT_TRUE(pg().Exec(
      "CREATE TABLE IF NOT EXISTS ins_log (n int8);"
      "CREATE OR REPLACE FUNCTION ins(int8) RETURNS int8 LANGUAGE sql AS "
      "'INSERT INTO ins_log VALUES ($1) RETURNING $1'"));
  UsePool(PoolSettings{.size = 1, .pipeline_depth = 16});
  const auto got = Together<Result<Number>>(12, [](int i) {
    return i == 5 ? LookupOnce("SELECT 1 / 0", {})
                  : LookupOnce("SELECT ins($1)", {std::to_string(i)}, Intent::kWrite);
  });
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    if (i == 5) {
      ASSERT_FALSE(got[i].has_value());
      EXPECT_EQ(got[i].error().text, "postgres: division by zero");
    } else {
      ASSERT_TRUE(got[i].has_value()) << got[i].error().text;
      EXPECT_EQ(got[i]->n, i);
    }
  }
  EXPECT_EQ(pg().Scalar("SELECT count(*) FROM ins_log"), "11");
  ASSERT_TRUE(pg().Exec("DROP FUNCTION ins(int8); DROP TABLE ins_log"));
}

}  // namespace
}  // namespace api::database
