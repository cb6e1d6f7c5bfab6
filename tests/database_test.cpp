// The database layer against a throw-away server: reading every destination kind, sending
// parameters, failure texts, and the pool's leases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/pool.h"
#include "internal/loop/io.h"
#include "internal/loop/later.h"
#include "internal/loop/loop.h"
#include "internal/pg/params.h"
#include "internal/pg/result.h"
#include "tests/pg_activity.h"
#include "tests/support/pg_cluster.h"

namespace api::database {
namespace {

using testsupport::PgCluster;

// The event loop the tests' handles live on: a thread of its own, as the service's I/O threads,
// so that sessions outlive one operation and many callers share them.
loop::Thread& TestLoop() {
  static loop::Thread thread;
  return thread;
}

// A handle whose operations run on the test loop while the calling thread waits for them.
class SyncHandle {
 public:
  explicit SyncHandle(Handle h) : h_(std::make_unique<Handle>(std::move(h))) {}
  SyncHandle(SyncHandle&&) = default;
  ~SyncHandle() { Close(); }

  Status Exec(std::string_view sql, std::initializer_list<Param> params) {
    return TestLoop().Run(h_->Exec(sql, params));
  }
  Result<int64_t> QueryId(std::string_view sql, std::initializer_list<Param> params) {
    return TestLoop().Run(h_->QueryId(sql, params));
  }
  template <class R>
  Status Each(std::string_view sql, std::initializer_list<Param> params,
              std::span<const Column<R>> columns, RowSink<R> each) {
    return TestLoop().Run(h_->List<R>(sql, params, columns, Intent::kRead, std::move(each)));
  }
  // The rows as a list; none gives an absent list.
  template <class R>
  Result<std::optional<std::vector<R>>> List(std::string_view sql,
                                             std::initializer_list<Param> params,
                                             std::span<const Column<R>> columns) {
    std::optional<std::vector<R>> list;
    Status listed = Each<R>(sql, params, columns, [&](const R& rec) {
      if (!list) list.emplace();
      list->push_back(rec);
    });
    if (!listed) return std::unexpected(listed.error());
    return list;
  }
  template <class R>
  Result<R> Lookup(std::string_view sql, std::initializer_list<Param> params,
                   std::span<const Column<R>> columns, Intent intent = Intent::kRead) {
    return TestLoop().Run(h_->Lookup<R>(sql, params, columns, intent));
  }
  // The handle goes on its loop.
  void Close() {
    if (h_ == nullptr) return;
    TestLoop().Run([](std::unique_ptr<Handle> h) -> Task<void> {
      h.reset();
      co_return;
    }(std::move(h_)));
  }

 private:
  std::unique_ptr<Handle> h_;
};

Result<SyncHandle> ConnectNow() {
  auto h = TestLoop().Run(ConnectDB());
  if (!h) return std::unexpected(h.error());
  return SyncHandle(std::move(*h));
}

template <class T>
struct Box {
  T v{};
};

// Reads the one column of `sql`'s first row into a T.
template <class T>
Result<T> ReadAs(SyncHandle& h, const std::string& sql, bool nullable = false) {
  const Column<Box<T>> columns[] = {{&Box<T>::v, nullable}};
  auto box = h.Lookup<Box<T>>(sql, {}, columns);
  if (!box) return std::unexpected(box.error());
  return box->v;
}

// The value read into a destination of `kind`, shown as text, or the failure's text.
std::string Shown(SyncHandle& h, const std::string& sql, Kind kind, bool nullable = false) {
  auto text = [](auto r, auto show) -> std::string { return r ? show(*r) : r.error().text; };
  switch (kind) {
    case Kind::kText: return text(ReadAs<std::string>(h, sql), [](auto v) { return v; });
    case Kind::kUnsigned:
      return text(ReadAs<uint64_t>(h, sql), [](auto v) { return std::to_string(v); });
    case Kind::kSigned:
      return text(ReadAs<int64_t>(h, sql, nullable), [](auto v) { return std::to_string(v); });
    case Kind::kDouble: return text(ReadAs<double>(h, sql), pg::FormatDouble);
    case Kind::kTime: return text(ReadAs<Timestamp>(h, sql), FormatRFC3339);
  }
  return "";
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePool(PoolSettings{});
    ASSERT_TRUE(pg().Reset());
  }

  // A pool of `settings`, on the test cluster unless they name a server.
  static void UsePool(PoolSettings settings) {
    if (settings.conninfo.empty()) settings.conninfo = pg().ConnInfo();
    OpenPool(std::move(settings));
  }

  static PgCluster& pg() { return PgCluster::Shared(); }

  static SyncHandle Connect() {
    auto h = ConnectNow();
    EXPECT_TRUE(h.has_value()) << h.error().text;
    return std::move(*h);
  }

  // Client sessions on the test database other than the asking one, once the count settles at
  // `want` (closed sessions take a moment to go).
  static int SessionsSettlingAt(int want) {
    int n = -1;
    for (int i = 0; i < 200 && n != want; ++i) {
      if (n >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      n = std::stoi(pg().Scalar(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
          "backend_type = 'client backend' AND pid <> pg_backend_pid()"));
    }
    return n;
  }

  static int64_t BackendPid(SyncHandle& h) {
    auto pid = ReadAs<int64_t>(h, "SELECT pg_backend_pid()");
    EXPECT_TRUE(pid.has_value()) << pid.error().text;
    return pid.value_or(0);
  }
};

constexpr const char* kInsertAddress =
    "INSERT INTO enderecos (rua, numero, cidade, estado, cep) VALUES ($1, $2, $3, $4, $5)";

TEST_F(DatabaseTest, ReadsEveryDestinationKind) {
  using enum Kind;
  const struct {
    const char* expr;
    Kind kind;
    const char* want;  // the value shown, or the failure's text
    bool nullable = false;
  } cases[] = {
      {"'olá'::text", kText, "olá"},
      {"'ab'::char(4)", kText, "ab  "},
      {"12.50::numeric", kText, "12.50"},
      {"-7::int2", kText, "-7"},
      {"true", kText, "true"},
      {"'2024-05-06 07:08:09.5'::timestamp", kText, "2024-05-06T07:08:09.5Z"},
      {"NULL::text", kText, "database: column 0 \"v\": NULL cannot be read into text"},
      {"999999::float8", kUnsigned, "999999"},
      {"1000000::float8", kUnsigned,
       "database: column 0 \"v\": cannot read \"1e+06\" into an unsigned 64-bit integer: "
       "invalid syntax"},
      {"0.5::float8", kUnsigned,
       "database: column 0 \"v\": cannot read \"0.5\" into an unsigned 64-bit integer: "
       "invalid syntax"},
      {"-1::int8", kUnsigned,
       "database: column 0 \"v\": cannot read \"-1\" into an unsigned 64-bit integer: "
       "invalid syntax"},
      {"18446744073709551615::numeric", kUnsigned, "18446744073709551615"},
      {"18446744073709551616::numeric", kUnsigned,
       "database: column 0 \"v\": cannot read \"18446744073709551616\" into an unsigned 64-bit "
       "integer: value out of range"},
      {"'42'::text", kUnsigned, "42"},
      {"DATE '2024-01-02'", kUnsigned,
       "database: column 0 \"v\": cannot read \"2024-01-02\" into an unsigned 64-bit integer: "
       "invalid syntax"},
      {"NULL::int8", kUnsigned,
       "database: column 0 \"v\": NULL cannot be read into an unsigned 64-bit integer"},
      {"'-9223372036854775808'::int8", kSigned, "-9223372036854775808"},
      {"'x1'::text", kSigned,
       "database: column 0 \"v\": cannot read \"x1\" into a signed 64-bit integer: invalid syntax"},
      {"9223372036854775808::numeric", kSigned,
       "database: column 0 \"v\": cannot read \"9223372036854775808\" into a signed 64-bit "
       "integer: value out of range"},
      {"NULL::int8", kSigned,
       "database: column 0 \"v\": NULL cannot be read into a signed 64-bit integer"},
      {"NULL::int8", kSigned, "0", true},
      {"17::int4", kSigned, "17", true},
      {"'seven'::text", kSigned,
       "database: column 0 \"v\": cannot read \"seven\" into a nullable signed 64-bit integer: "
       "invalid syntax",
       true},
      {"0.1::float8", kDouble, "0.1"},
      {"0.1::float4", kDouble, "0.1"},
      {"1e21::float8", kDouble, "1000000000000000000000"},
      {"'NaN'::float8", kDouble, "NaN"},
      {"'-Infinity'::float8", kDouble, "-Infinity"},
      {"2.25::numeric", kDouble, "2.25"},
      {"'abc'::text", kDouble,
       "database: column 0 \"v\": cannot read \"abc\" into a 64-bit float: invalid syntax"},
      {"DATE '2024-02-29'", kTime, "2024-02-29T00:00:00Z"},
      {"'2024-02-29 10:11:12.123456'::timestamp", kTime, "2024-02-29T10:11:12.123456Z"},
      {"DATE '0001-01-01 BC'", kTime, "0000-01-01T00:00:00Z"},
      {"'infinity'::timestamp", kTime,
       "database: column 0 \"v\": cannot read \"infinity\" into a point in time"},
      {"'-infinity'::date", kTime,
       "database: column 0 \"v\": cannot read \"-infinity\" into a point in time"},
      {"'2024-01-01'::text", kTime,
       "database: column 0 \"v\": a text value cannot be stored into a point in time"},
      {"false", kTime,
       "database: column 0 \"v\": a boolean value cannot be stored into a point in time"},
      {"NULL::timestamptz", kTime,
       "database: column 0 \"v\": NULL cannot be read into a point in time"},
  };
  SyncHandle h = Connect();
  for (const auto& c : cases) {
    EXPECT_EQ(Shown(h, std::string("SELECT ") + c.expr + " AS v", c.kind, c.nullable), c.want)
        << c.expr;
  }
}

TEST_F(DatabaseTest, TimestampsKeepWallClockOrTheSessionOffset) {
  struct Times {
    Timestamp plain, zoned;
  };
  const Column<Times> columns[] = {{&Times::plain}, {&Times::zoned}};
  SyncHandle h = Connect();
  ASSERT_TRUE(h.Exec("SET TIME ZONE 'Asia/Kolkata'", {}));
  auto t = h.Lookup<Times>(
      "SELECT ts AT TIME ZONE 'UTC', ts FROM (SELECT '2024-05-06 01:38:09.25+00'::timestamptz ts) s",
      {}, columns);
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_EQ(FormatRFC3339(t->plain), "2024-05-06T01:38:09.25Z");
  EXPECT_EQ(FormatRFC3339(t->zoned), "2024-05-06T07:08:09.25+05:30");
  EXPECT_EQ(t->plain.seconds, t->zoned.seconds);

  // Offsets older than whole minutes keep their seconds.
  ASSERT_TRUE(h.Exec("SET TIME ZONE 'America/Sao_Paulo'", {}));
  auto lmt = ReadAs<Timestamp>(h, "SELECT '1900-01-01 00:00:00+00'::timestamptz");
  ASSERT_TRUE(lmt.has_value()) << lmt.error().text;
  EXPECT_EQ(lmt->offset, -(3 * 3600 + 6 * 60 + 28));
  EXPECT_EQ(lmt->seconds, Timestamp::FromCivil({1900, 1, 1, 0, 0, 0}, 0, 0).seconds);
  ASSERT_TRUE(h.Exec("RESET TIME ZONE", {}));
}

TEST_F(DatabaseTest, RowsMustMatchTheDestinations) {
  const Column<Box<int64_t>> one[] = {{&Box<int64_t>::v}};
  SyncHandle h = Connect();
  // The second time the list's result is small enough to be gathered whole.
  for (int pass = 1; pass <= 2; ++pass) {
    auto list = h.List<Box<int64_t>>("SELECT 1, 2", {}, one);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text, "database: the row has 2 columns but 1 destinations were given");
  }
  auto found = h.Lookup<Box<int64_t>>("SELECT 1, 2", {}, one);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text, "database: the row has 2 columns but 1 destinations were given");
  // Writes are unaffected.
  EXPECT_TRUE(h.Exec(kInsertAddress, {std::string_view("Rua A"), int64_t{1}, std::string_view("C"),
                                      std::string_view("SP"), std::string_view("01000")}));
}

TEST_F(DatabaseTest, ListsLookupsAndIds) {
  struct Address {
    int64_t id = 0;
    std::string rua;
  };
  const Column<Address> columns[] = {{&Address::id}, {&Address::rua}};
  SyncHandle h = Connect();
  auto none = h.List<Address>("SELECT id, rua FROM enderecos ORDER BY id", {}, columns);
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_FALSE(none->has_value());  // absent, not empty
  auto zero = h.Lookup<Address>("SELECT id, rua FROM enderecos WHERE id = $1", {int64_t{1}},
                                columns);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->id, 0);
  EXPECT_EQ(zero->rua, "");

  const char* insert =
      "INSERT INTO enderecos (rua, numero, cidade, estado, cep) VALUES ($1, 1, 'c', 'e', 'p') "
      "RETURNING id";
  for (std::string_view rua : {"B", "A", "C"}) ASSERT_TRUE(h.QueryId(insert, {rua}).has_value());
  EXPECT_EQ(h.QueryId(insert, {std::string_view("D")}).value_or(0), 4);

  auto all = h.List<Address>("SELECT id, rua FROM enderecos ORDER BY rua DESC", {}, columns);
  ASSERT_TRUE(all.has_value() && all->has_value());
  std::vector<std::string> order;
  for (const auto& a : **all) order.push_back(a.rua);
  EXPECT_EQ(order, (std::vector<std::string>{"D", "C", "B", "A"}));
  auto first = h.Lookup<Address>("SELECT id, rua FROM enderecos ORDER BY id", {}, columns);
  EXPECT_EQ(first->rua, "B");

  auto missing = h.QueryId("SELECT id FROM enderecos WHERE id < 0", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "database: the query returned no row");
}

TEST_F(DatabaseTest, ServerFailuresCarryThePrimaryMessage) {
  SyncHandle h = Connect();
  auto bad = h.Exec(kInsertAddress, {std::string_view("R"), std::string_view("abc"),
                                     std::string_view("C"), std::string_view("E"),
                                     std::string_view("P")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "postgres: invalid input syntax for type bigint: \"abc\"");
  EXPECT_EQ(bad.error().kind, ErrorKind::kStatementFailed);
  auto missing = ReadAs<int64_t>(h, "SELECT id FROM nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "postgres: relation \"nope\" does not exist");
  EXPECT_EQ(missing.error().kind, ErrorKind::kStatementFailed);
}

TEST_F(DatabaseTest, UnsignedParametersWithTheHighBitAreRefused) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "statement cache on" : "statement cache off");
    UsePool(PoolSettings{.statement_cache = cache});
    SyncHandle h = Connect();
    const uint64_t high = uint64_t{1} << 63;
    auto refused = h.Exec(kInsertAddress, {std::string_view("R"), high, std::string_view("C"),
                                           std::string_view("E"), std::string_view("P")});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text,
              "database: parameter $2: unsigned values of 2^63 or more are not supported");
    EXPECT_EQ(refused.error().kind, ErrorKind::kBadInput);
    EXPECT_EQ(pg().Scalar("SELECT count(*) FROM enderecos"), "0");

    // The statement is prepared first, so its own failure wins.
    auto prepare = h.Exec("INSERT INTO nope VALUES ($1)", {high});
    ASSERT_FALSE(prepare.has_value());
    EXPECT_EQ(prepare.error().text, "postgres: relation \"nope\" does not exist");
    EXPECT_EQ(prepare.error().kind, ErrorKind::kStatementFailed);

    const Column<Box<std::string>> col[] = {{&Box<std::string>::v}};
    auto q = h.Lookup<Box<std::string>>("SELECT $1::numeric::text", {high}, col);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().text,
              "database: parameter $1: unsigned values of 2^63 or more are not supported");
    auto sent = h.Lookup<Box<std::string>>("SELECT $1::numeric::text", {high - 1}, col);
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    EXPECT_EQ(sent->v, "9223372036854775807");
  }
}

TEST_F(DatabaseTest, ParametersTravelAsText) {
  const Column<Box<std::string>> col[] = {{&Box<std::string>::v}};
  SyncHandle h = Connect();
  auto r = h.Lookup<Box<std::string>>(
      "SELECT concat_ws('|', $1::text, $2::bigint, $3::bigint, $4::float8, $5::numeric)",
      {std::string_view("ação"), int64_t{-5}, uint64_t{9}, 0.1, 1e21}, col);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->v, "ação|-5|9|0.1|1000000000000000000000");
}

TEST_F(DatabaseTest, ConnectFailures) {
  const std::string good = pg().ConnInfo();
  auto with = [&](const std::string& key, const std::string& value) {
    const size_t at = good.find(key + "=");
    const size_t end = good.find(' ', at);
    return good.substr(0, at) + key + "=" + value + good.substr(end);
  };
  const std::string closed_port = "1";  // nothing listens there
  const struct {
    std::string conninfo;
    std::string want;
  } cases[] = {
      {with("port", closed_port),
       "connecting over tcp to 127.0.0.1:" + closed_port + ": connection refused"},
      {with("host", "nohost.invalid"),
       "connecting over tcp to nohost.invalid:" + std::to_string(pg().Port()) + ": no such host"},
      {with("password", "wrong"),
       "postgres: password authentication failed for user \"" + pg().User() + "\""},
      {with("dbname", "nope"), "postgres: database \"nope\" does not exist"},
      {with("dbname", "two words"), "connection string: a keyword is not followed by \"=\""},
      {with("password", "'open"), "unterminated quoted string literal in connection string"},
  };
  for (const auto& c : cases) {
    UsePool(PoolSettings{.conninfo = c.conninfo});
    auto h = ConnectNow();
    ASSERT_FALSE(h.has_value()) << c.conninfo;
    EXPECT_EQ(h.error().text, c.want);
    EXPECT_EQ(h.error().kind, ErrorKind::kUnreachable) << c.conninfo;
  }
  EXPECT_EQ(SessionsSettlingAt(0), 0);  // failed attempts leave nothing behind
}

// A handle holds no session of its own: handles of one loop share its sessions, idle ones first.
TEST_F(DatabaseTest, PoolReusesIdleSessions) {
  int64_t first = 0;
  {
    SyncHandle h = Connect();
    first = BackendPid(h);
  }
  SyncHandle again = Connect();
  SyncHandle other = Connect();
  EXPECT_EQ(BackendPid(again), first);
  EXPECT_EQ(BackendPid(other), first);
  EXPECT_EQ(SessionsSettlingAt(1), 1);
}

TEST_F(DatabaseTest, ServerRestartBetweenRequests) {
  { SyncHandle h = Connect(); }  // leaves an idle session in the pool
  pg().Stop();
  auto down = ConnectNow();
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text,
            "connecting over tcp to 127.0.0.1:" + std::to_string(pg().Port()) + ": connection refused");
  EXPECT_EQ(down.error().kind, ErrorKind::kUnreachable);
  pg().Start();
  SyncHandle h = Connect();
  EXPECT_TRUE(ReadAs<int64_t>(h, "SELECT 1").has_value());
}

TEST_F(DatabaseTest, SessionsEndedByTheServer) {
  SyncHandle h = Connect();
  const int64_t pid = BackendPid(h);
  // Ended while idle: found before the next statement is sent, and replaced.
  ASSERT_EQ(pg().Scalar("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"), "t");
  ASSERT_EQ(SessionsSettlingAt(0), 0);
  EXPECT_NE(BackendPid(h), pid);

  // Ended while a write runs: the server's word, and the write is not sent again.
  pg().Exec("CREATE TABLE IF NOT EXISTS kills (n int)");
  auto killed = h.Exec("INSERT INTO kills SELECT pg_terminate_backend(pg_backend_pid())::int", {});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().text, "postgres: terminating connection due to administrator command");
  EXPECT_EQ(killed.error().kind, ErrorKind::kConnectionLost);
  EXPECT_EQ(pg().Scalar("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'INSERT INTO kills%'"),
            "0");
  // A read on a session that ends under it is sent again on another (three tries in all).
  auto read = ReadAs<int64_t>(h, "SELECT 1");
  EXPECT_TRUE(read.has_value());
  pg().Exec("DROP TABLE kills");
}

// A handle shares its session with others while no statement of its own is in flight; the wait
// is for a session that can take a statement, and a stuck one cannot. A loop of one session opens
// one spare beside a stuck one; past that, statements wait for the pool's wait.
TEST_F(DatabaseTest, PoolWaitIsBounded) {
  for (const auto wait : {std::chrono::milliseconds(100), std::chrono::milliseconds(60000)}) {
    SCOPED_TRACE(wait.count());
    UsePool(PoolSettings{.size = 1, .wait = wait, .stuck_after = std::chrono::milliseconds(20)});
    SyncHandle idle = Connect();  // a handle holds no session between its statements
    testsupport::TableLock lock(pg(), "enderecos");
    std::vector<std::thread> stuck;
    for (const char* sql : {"SELECT count(*) FROM enderecos", "SELECT max(id) FROM enderecos"}) {
      stuck.emplace_back([sql] {
        SyncHandle h = Connect();
        EXPECT_TRUE(ReadAs<int64_t>(h, sql, /*nullable=*/true).has_value());
      });
      testsupport::LockWaiters(pg(), stuck.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past stuck_after
    }
    // A handle needs no free session (one is open); its statement waits for one.
    SyncHandle second = Connect();
    if (wait.count() == 100) {
      auto refused = ReadAs<int64_t>(second, "SELECT 1");
      EXPECT_FALSE(refused.has_value());
      if (!refused) {
        EXPECT_EQ(refused.error().text, "database: no free connection after 100 ms (pool size 1)");
        EXPECT_EQ(refused.error().kind, ErrorKind::kPoolExhausted);
      }
      lock.Release();
    } else {
      std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock.Release();
      });
      EXPECT_TRUE(ReadAs<int64_t>(second, "SELECT 1").has_value());  // after the stuck ones
      releaser.join();
    }
    for (auto& t : stuck) t.join();
    EXPECT_TRUE(ReadAs<int64_t>(idle, "SELECT 1").has_value());
  }
}

namespace held {

// Resumes the caller on its loop after `delay`.
Task<void> Sleep(std::chrono::milliseconds delay) {
  auto timer = std::make_shared<loop::Timer>(*loop::Current());
  co_await loop::Later<bool>{[&](std::function<void(bool)> done) {
    timer->ExpireAt(std::chrono::steady_clock::now() + delay);
    timer->Wait(std::move(done));
  }};
}

Task<void> Count(std::string sql, Result<int64_t>& out, std::chrono::milliseconds after) {
  if (after.count() > 0) co_await Sleep(after);
  auto h = co_await ConnectDB();
  if (!h) {
    out = std::unexpected(h.error());
    co_return;
  }
  const Column<Box<int64_t>> columns[] = {{&Box<int64_t>::v}};
  auto got = co_await h->Lookup<Box<int64_t>>(sql, {}, columns, Intent::kRead);
  out = got ? Result<int64_t>(got->v) : std::unexpected(got.error());
}

}  // namespace held

// Copies of a statement held up by a lock never pile onto its session past the depth: they wait
// for their turn in the pool's line, past the pool's wait, and are all answered when the lock
// ends. Meanwhile another statement gets a spare session beside the stuck one.
TEST_F(DatabaseTest, TheDepthBoundsWhatASessionCarriesEvenStuck) {
  UsePool(PoolSettings{.size = 1,
                       .wait = std::chrono::milliseconds(100),
                       .pipeline_depth = 2,
                       .stuck_after = std::chrono::milliseconds(20)});
  testsupport::TableLock lock(pg(), "enderecos");
  constexpr size_t kCopies = 12;
  std::vector<Result<int64_t>> copies(kCopies, int64_t{-1});
  Result<int64_t> other = int64_t{-1};
  std::atomic<bool> other_done = false;
  PoolStats during;
  bool other_first = false;
  std::thread releaser([&] {
    testsupport::LockWaiters(pg(), 1);
    for (int i = 0; i < 500 && !other_done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // three pool waits
    during = CurrentStats();
    other_first = other_done;
    lock.Release();
  });
  // The loop's session is open before the copies come: opening one (slow under a sanitizer) is
  // a wait for a session, which the pool's wait bounds.
  bool open = false;
  Result<int64_t> warm = int64_t{-1};
  std::vector<Task<void>> requests;
  requests.push_back([](Result<int64_t>& out, bool& opened) -> Task<void> {
    co_await held::Count("SELECT 1", out, {});
    opened = true;
  }(warm, open));
  const auto once_open = [](const bool& opened, Task<void> then) -> Task<void> {
    while (!opened) co_await held::Sleep(std::chrono::milliseconds(5));
    co_await std::move(then);
  };
  for (size_t i = 0; i < kCopies; ++i) {
    requests.push_back(
        once_open(open, held::Count("SELECT count(*) FROM enderecos", copies[i], {})));
  }
  const auto other_after = [](Result<int64_t>& out, std::atomic<bool>& done) -> Task<void> {
    co_await held::Count("SELECT 41 + 1", out, std::chrono::milliseconds(100));
    done = true;
  };
  requests.push_back(once_open(open, other_after(other, other_done)));
  loop::RunAllToEnd(std::move(requests));
  releaser.join();
  ASSERT_TRUE(warm.has_value()) << warm.error().text;
  for (const auto& c : copies) {
    ASSERT_TRUE(c.has_value()) << c.error().text;
    EXPECT_EQ(*c, 0);
  }
  ASSERT_TRUE(other.has_value()) << other.error().text;
  EXPECT_EQ(*other, 42);
  EXPECT_EQ(during.in_flight, 2u) << "the held session carries the depth, the rest wait";
  EXPECT_EQ(during.waiting, kCopies - 2);
  EXPECT_TRUE(other_first) << "answered on a spare session while the lock was held";
  EXPECT_EQ(CurrentStats().deepest, 2u);
}

TEST_F(DatabaseTest, NeverMoreSessionsThanThePoolSize) {
  ASSERT_EQ(SessionsSettlingAt(0), 0);
  UsePool(PoolSettings{.size = 2, .wait = std::chrono::seconds(60)});
  std::vector<std::thread> threads;
  std::atomic<int64_t> most{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto h = ConnectNow();
        if (!h) {
          ADD_FAILURE() << h.error().text;
          return;
        }
        auto n = ReadAs<int64_t>(*h,
                                 "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                 "current_database() AND backend_type = 'client backend'");
        int64_t seen = n.value_or(99);
        for (int64_t m = most; seen > m && !most.compare_exchange_weak(m, seen);) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 2);
}

TEST_F(DatabaseTest, PoolSizeZeroOpensASessionPerHandle) {
  UsePool(PoolSettings{.size = 0});
  ASSERT_EQ(SessionsSettlingAt(0), 0);
  {
    SyncHandle a = Connect();
    SyncHandle b = Connect();
    EXPECT_NE(BackendPid(a), BackendPid(b));
    EXPECT_EQ(SessionsSettlingAt(2), 2);
  }
  EXPECT_EQ(SessionsSettlingAt(0), 0);
}

TEST_F(DatabaseTest, StatementCacheKeepsNamedStatementsPerSession) {
  const Column<Box<int64_t>> col[] = {{&Box<int64_t>::v}};
  const char* prepared = "SELECT count(*) FROM pg_prepared_statements";
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "statement cache on" : "statement cache off");
    UsePool(PoolSettings{.statement_cache = cache});
    SyncHandle h = Connect();
    for (int64_t n : {1, 2, 3}) {
      ASSERT_TRUE(h.Exec(kInsertAddress, {std::string_view("r"), n, std::string_view("c"),
                                          std::string_view("e"), std::string_view("p")}));
    }
    auto kept = h.Lookup<Box<int64_t>>(prepared, {}, col);
    ASSERT_TRUE(kept.has_value()) << kept.error().text;
    // The insert and this read: every statement is prepared, reads too.
    EXPECT_EQ(kept->v, cache ? 2 : 0);
  }
  EXPECT_EQ(pg().Scalar("SELECT count(*) FROM enderecos"), "6");
}

namespace pipelined {

struct PidAndValue {
  int64_t pid = 0;
  int64_t value = 0;
};
constexpr Column<PidAndValue> kPidAndValue[] = {{&PidAndValue::pid}, {&PidAndValue::value}};

// Statement `i` of several requests sent together, each on a handle of its own.
Task<void> LookupOne(int64_t i, Result<PidAndValue>& out) {
  auto h = co_await ConnectDB();
  if (!h) {
    out = std::unexpected(h.error());
    co_return;
  }
  auto sent = h->Lookup<PidAndValue>("SELECT pg_backend_pid()::int8, 12 / ($1::int8 - 5)", {i},
                                     kPidAndValue, Intent::kRead);
  out = co_await std::move(sent);
}

Task<void> InsertOne(int64_t i, Status& out) {
  auto h = co_await ConnectDB();
  if (!h) {
    out = std::unexpected(h.error());
    co_return;
  }
  auto sent = h->Exec(kInsertAddress, {std::string_view("r"), i, std::string_view("c"),
                                       std::string_view("e"), std::string_view("p")});
  out = co_await std::move(sent);
}

struct Numbered {
  int64_t pid = 0;
  int64_t n = 0;
  std::string text;
};
constexpr Column<Numbered> kNumbered[] = {{&Numbered::pid}, {&Numbered::n}, {&Numbered::text}};

// Every row of `sql` (whose rows are numbered from 1) as its record's number and text.
Task<void> ListAll(std::string sql, std::vector<Numbered>& rows, Status& out) {
  auto h = co_await ConnectDB();
  if (!h) {
    out = std::unexpected(h.error());
    co_return;
  }
  auto sent = h->List<Numbered>(sql, {}, kNumbered, Intent::kRead,
                                [&](const Numbered& r) { rows.push_back(r); });
  out = co_await std::move(sent);
}

// LookupOne(i)'s outcome: statement 5 divides by zero, every other gives 12 / (i - 5).
void ExpectLookupOutcome(int64_t i, const Result<PidAndValue>& got) {
  if (i == 5) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "postgres: division by zero");
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->value, 12 / (i - 5));
}

}  // namespace pipelined

// A named statement that fails with an error of SQLSTATE class 42 (as when what it was prepared
// against changed) while reads of the same session wait in the group of that turn: the session
// drops the name behind what is on the wire, and every statement gets its own outcome (none gets
// another's rows, none is left without).
TEST_F(DatabaseTest, AClass42FailureBesideAnOpenGroup) {
  ASSERT_TRUE(pg().Exec("CREATE OR REPLACE FUNCTION missing_table() RETURNS int8 LANGUAGE plpgsql "
                        "AS $$ BEGIN PERFORM pg_sleep(0.3); "
                        "EXECUTE 'SELECT 1 FROM no_such_table'; RETURN 1; END $$"));
  // Never stuck here: the reads go behind the slow lookup, on its session.
  UsePool(PoolSettings{.size = 1,
                       .statement_cache = true,
                       .pipeline_depth = 8,
                       .stuck_after = std::chrono::seconds(10)});
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Result<int64_t> failing = int64_t{0};
    constexpr int64_t kReads = 6;
    std::vector<Result<pipelined::PidAndValue>> reads(kReads, pipelined::PidAndValue{});
    std::vector<Task<void>> requests;
    requests.push_back(held::Count("SELECT missing_table()", failing, {}));
    // The reads come once the lookup has left (its session opened) and wait in a group for its
    // answer, which the server gives after 300 ms.
    for (int64_t i = 0; i < kReads; ++i) {
      requests.push_back([](int64_t n, Result<pipelined::PidAndValue>& out) -> Task<void> {
        co_await held::Sleep(std::chrono::milliseconds(150));
        co_await pipelined::LookupOne(n, out);
      }(i + 6, reads[i]));
    }
    loop::RunAllToEnd(std::move(requests));
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error().text, "postgres: relation \"no_such_table\" does not exist");
    for (int64_t i = 0; i < kReads; ++i) pipelined::ExpectLookupOutcome(i + 6, reads[i]);
  }
  pg().Exec("DROP FUNCTION missing_table()");
}

// Many requests on one session at once: the one that fails in the middle fails alone, and each
// gets its own answer.
TEST_F(DatabaseTest, PipelinedStatementsEachGetTheirOwnOutcome) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "statement cache on" : "statement cache off");
    UsePool(PoolSettings{.size = 1, .statement_cache = cache, .pipeline_depth = 16});
    std::vector<Result<pipelined::PidAndValue>> got(12, pipelined::PidAndValue{});
    std::vector<Task<void>> requests;
    for (int64_t i = 0; i < 12; ++i) requests.push_back(pipelined::LookupOne(i, got[i]));
    loop::RunAllToEnd(std::move(requests));
    for (int64_t i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      pipelined::ExpectLookupOutcome(i, got[i]);
      if (got[i]) {
        EXPECT_EQ(got[i]->pid, got[0]->pid) << "one session";
      }
    }
  }
}

// A lead goes ahead of the handle's next statement: on its session and in its implicit
// transaction where there is room for both (one round trip, one Sync), else first and on its own.
// Either way it has its value once the statement has ended, and the statement its rows.
TEST_F(DatabaseTest, ALeadGoesJustAheadOfTheNextStatement) {
  struct Seen {
    int64_t pid = 0;
    int64_t began = 0;  // the transaction's start, in microseconds
  };
  const Column<Seen> columns[] = {{&Seen::pid}, {&Seen::began}};
  constexpr const char* kSeen =
      "SELECT pg_backend_pid(), (extract(epoch FROM now()) * 1000000)::int8";
  const struct {
    const char* name;
    PoolSettings pool;
    Intent next;
    bool together;
  } cases[] = {
      {"room for both", PoolSettings{.size = 1, .pipeline_depth = 8}, Intent::kRead, true},
      {"room for one", PoolSettings{.size = 1, .pipeline_depth = 1}, Intent::kRead, false},
      {"a session per handle", PoolSettings{.size = 0}, Intent::kRead, false},
      {"a write next", PoolSettings{.size = 1, .pipeline_depth = 8}, Intent::kWrite, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsePool(c.pool);
    Result<Seen> led = Fail("not read");
    std::vector<Seen> rows;
    Status listed = TestLoop().Run(
        [](const char* sql, std::span<const Column<Seen>> cols, Intent next, Result<Seen>& lead,
           std::vector<Seen>& out) -> Task<Status> {
          auto h = co_await ConnectDB();
          if (!h) co_return std::unexpected(h.error());
          h->Lead<Seen>(sql, {}, cols, lead);
          auto list = h->List<Seen>(std::string(sql) + " FROM generate_series(1, 3)", {}, cols,
                                    next, [&](const Seen& s) { out.push_back(s); });
          co_return co_await std::move(list);
        }(kSeen, columns, c.next, led, rows));
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    ASSERT_TRUE(led.has_value()) << led.error().text;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_GT(led->pid, 0);
    EXPECT_EQ(led->pid == rows[0].pid && led->began == rows[0].began, c.together);
    EXPECT_LE(led->began, rows[0].began);
  }
}

// Reads and writes sent together on one session: a read that fails touches neither the reads
// sent with it (they are answered as if alone) nor the writes around it (each is stored).
TEST_F(DatabaseTest, AFailingReadTouchesNoOtherStatementSentWithIt) {
  pg().Exec("DELETE FROM enderecos");
  UsePool(PoolSettings{.size = 1, .statement_cache = true, .pipeline_depth = 32});
  constexpr int64_t kRequests = 16;
  std::vector<Result<pipelined::PidAndValue>> read(kRequests, pipelined::PidAndValue{});
  std::vector<Status> written(kRequests, Fail("not run"));
  // Reads and writes alternate in runs of three, so that reads sent before and after a write,
  // and after the failing read (5), are all there.
  const auto is_read = [](int64_t i) { return i / 3 % 2 == 0 || i == 5; };
  std::vector<Task<void>> requests;
  for (int64_t i = 0; i < kRequests; ++i) {
    if (is_read(i)) {
      requests.push_back(pipelined::LookupOne(i, read[i]));
    } else {
      requests.push_back(pipelined::InsertOne(i, written[i]));
    }
  }
  loop::RunAllToEnd(std::move(requests));
  std::vector<std::string> stored;
  for (int64_t i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    if (is_read(i)) {
      pipelined::ExpectLookupOutcome(i, read[i]);
      continue;
    }
    ASSERT_TRUE(written[i].has_value()) << written[i].error().text;
    stored.push_back(std::to_string(i));
  }
  std::string expected;
  for (const auto& n : stored) expected += (expected.empty() ? "" : ",") + n;
  EXPECT_EQ(pg().Scalar("SELECT string_agg(numero::text, ',' ORDER BY numero) FROM enderecos"),
            expected);
}

// Lists pipelined on one session take their rows one at a time, each its own: a list that fails
// after many rows fails alone, and the lists behind it are whole.
TEST_F(DatabaseTest, PipelinedListsEachGetTheirOwnRows) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "statement cache on" : "statement cache off");
    UsePool(PoolSettings{.size = 1, .statement_cache = cache, .pipeline_depth = 16});
    struct Case {
      std::string sql;
      int64_t rows;      // rows it has
      bool fails;        // after the rows before the failing one
    };
    const Case cases[] = {
        {"SELECT pg_backend_pid()::int8, g, 'a' || g FROM generate_series(1, 3000) g", 3000, false},
        {"SELECT pg_backend_pid()::int8, g, 'b' || (12 / (g - 700)) FROM generate_series(1, 900) g",
         699, true},
        {"SELECT pg_backend_pid()::int8, g, 'c' || g FROM generate_series(1, 2000) g", 2000, false},
        {"SELECT pg_backend_pid()::int8, g, 'd' FROM generate_series(1, 0) g", 0, false},
        {"SELECT pg_backend_pid()::int8, g, 'e' || g FROM generate_series(1, 1) g", 1, false},
    };
    std::vector<std::vector<pipelined::Numbered>> rows(std::size(cases));
    std::vector<Status> got(std::size(cases), Fail("not run"));
    std::vector<Task<void>> requests;
    for (size_t i = 0; i < std::size(cases); ++i) {
      requests.push_back(pipelined::ListAll(cases[i].sql, rows[i], got[i]));
    }
    loop::RunAllToEnd(std::move(requests));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].sql);
      if (cases[i].fails) {
        ASSERT_FALSE(got[i].has_value());
        EXPECT_EQ(got[i].error().text, "postgres: division by zero");
      } else {
        ASSERT_TRUE(got[i].has_value()) << got[i].error().text;
      }
      ASSERT_EQ(static_cast<int64_t>(rows[i].size()), cases[i].rows);
      for (int64_t n = 1; n <= cases[i].rows; ++n) {
        const auto& row = rows[i][n - 1];
        ASSERT_EQ(row.n, n);
        ASSERT_EQ(row.pid, rows[0][0].pid) << "one session";
        ASSERT_EQ(row.text[0], cases[i].sql[cases[i].sql.find('\'') + 1]);
      }
    }
  }
}

// A large list's rows reach the caller as the server sends them, not once the whole result is
// in: here the server, after two rows, waits for a lock that only the sight of the first row
// releases (without it the statement runs into its time limit). The list runs twice on the
// thread, so the second run knows its last result: over 1 MiB, it is still read row by row.
TEST_F(DatabaseTest, ListRowsArriveBeforeTheStatementEnds) {
  struct Row {
    int64_t n = 0;
    std::string filler;
  };
  const Column<Row> columns[] = {{&Row::n}, {&Row::filler}};
  // Rows of 64 kB leave the server's buffer as they are made.
  const char* sql =
      "SELECT g, repeat('x', 65536) || CASE WHEN g = 3 THEN pg_advisory_lock(7)::text ELSE '' END "
      "FROM generate_series(1, 20) g";
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "statement cache on" : "statement cache off");
    UsePool(PoolSettings{.statement_cache = cache,
                                 .statement_timeout = std::chrono::milliseconds(10000)});
    pg::ConnPtr holder(PQconnectdb(pg().ConnInfo().c_str()));
    ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
    ASSERT_EQ(PQresultStatus(pg::ResultPtr(PQexec(holder.get(), "SELECT pg_advisory_lock(7)")).get()),
              PGRES_TUPLES_OK);
    std::vector<int64_t> seen;
    SyncHandle h = Connect();
    Status listed = h.Each<Row>(sql, {}, columns, [&](const Row& row) {
      seen.push_back(row.n);
      if (row.n == 1) pg::ResultPtr(PQexec(holder.get(), "SELECT pg_advisory_unlock(7)"));
    });
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    ASSERT_EQ(seen.size(), 20u);
    EXPECT_EQ(seen.back(), 20);
  }
}

// The session ends while statements wait behind a lock on it: each of them fails with the
// server's word or the bad-connection text, none is sent again, and the next one succeeds.
TEST_F(DatabaseTest, SessionEndedWithStatementsInFlight) {
  UsePool(PoolSettings{.size = 1, .pipeline_depth = 16});
  testsupport::TableLock lock(pg(), "enderecos");
  std::thread killer([] {
    const std::vector<std::string> waiting = testsupport::LockWaiters(pg(), 1);
    if (waiting.size() == 1) pg().Scalar("SELECT pg_terminate_backend(" + waiting[0] + ")");
  });
  std::vector<Status> got(6, Fail("not run"));
  std::vector<Task<void>> requests;
  for (int64_t i = 0; i < 6; ++i) requests.push_back(pipelined::InsertOne(i, got[i]));
  loop::RunAllToEnd(std::move(requests));
  killer.join();
  lock.Release();
  for (const Status& s : got) {
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().text == "postgres: terminating connection due to administrator command" ||
                s.error().text == "driver: bad connection")
        << s.error().text;
    EXPECT_EQ(s.error().kind, ErrorKind::kConnectionLost) << s.error().text;
  }
  EXPECT_EQ(pg().Scalar("SELECT count(*) FROM enderecos"), "0");
  SyncHandle h = Connect();
  EXPECT_TRUE(h.Exec(kInsertAddress, {std::string_view("r"), int64_t{1}, std::string_view("c"),
                                      std::string_view("e"), std::string_view("p")}));
  EXPECT_EQ(pg().Scalar("SELECT count(*) FROM enderecos"), "1");
}

// A statement that waits for a session while the only one is held up by a lock gets an overflow
// session once that one has been silent for `stuck_after`, without waiting for the pool's wait.
TEST_F(DatabaseTest, AWaitingStatementGetsAnOverflowSessionOnceTheOtherIsStuck) {
  UsePool(PoolSettings{.size = 1,
                       .wait = std::chrono::milliseconds(3000),
                       .pipeline_depth = 1,
                       .stuck_after = std::chrono::milliseconds(50),
                       .overflow = 1});
  testsupport::TableLock lock(pg(), "enderecos");
  std::atomic<bool> looked_up = false;
  std::thread releaser([&] {
    testsupport::LockWaiters(pg(), 1);
    for (int i = 0; i < 1000 && !looked_up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    lock.Release();
  });
  Status held = Fail("not run");
  Result<pipelined::PidAndValue> lookup = pipelined::PidAndValue{};
  std::vector<Task<void>> requests;
  requests.push_back(pipelined::InsertOne(0, held));
  requests.push_back([](Result<pipelined::PidAndValue>& out, std::atomic<bool>& done) -> Task<void> {
    co_await pipelined::LookupOne(7, out);
    done = true;
  }(lookup, looked_up));
  loop::RunAllToEnd(std::move(requests));
  releaser.join();
  EXPECT_TRUE(held.has_value()) << held.error().text;
  ASSERT_TRUE(lookup.has_value()) << lookup.error().text;
  EXPECT_EQ(lookup->value, 6);
}

// A notice of the server reaches standard error as one tagged line, its text escaped.
TEST_F(DatabaseTest, ServerNoticesAreTaggedLines) {
  UsePool(PoolSettings{.size = 1});
  SyncHandle h = Connect();
  ::testing::internal::CaptureStderr();
  const Status ran = h.Exec("DO $$ BEGIN RAISE WARNING E'careful\\nnow'; END $$", {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran.has_value()) << ran.error().text;
  EXPECT_EQ(err, "[api] [WARNING] database notice: \"WARNING:  careful\\nnow\"\n");
}

// A statement prepared against a table whose columns changed since is prepared afresh and sent
// once more (it failed before it ran); reads see the table as it is now.
TEST_F(DatabaseTest, SchemaChangesUnderPreparedStatements) {
  struct Address {
    int64_t id = 0, numero = 0;
    std::string rua, cidade, estado, cep;
  };
  const Column<Address> columns[] = {{&Address::id},     {&Address::rua},    {&Address::numero},
                                     {&Address::cidade}, {&Address::estado}, {&Address::cep}};
  SyncHandle h = Connect();
  const char* insert =
      "INSERT INTO enderecos (rua, numero, cidade, estado, cep) VALUES ($1, 1, 'c', 'e', 'p')";
  const char* read = "SELECT * FROM enderecos";
  ASSERT_TRUE(h.Exec(insert, {std::string_view("[1]")}));
  ASSERT_TRUE(h.List<Address>(read, {}, columns).has_value());

  // The write's parameter was prepared as text, which jsonb takes only with a cast.
  ASSERT_TRUE(pg().Exec("ALTER TABLE enderecos ALTER COLUMN rua TYPE jsonb USING to_jsonb(rua)"));
  EXPECT_TRUE(h.Exec(insert, {std::string_view("[2]")}));
  ASSERT_TRUE(pg().Exec("ALTER TABLE enderecos ALTER COLUMN rua TYPE text USING rua::text"));
  EXPECT_TRUE(h.Exec(insert, {std::string_view("[3]")}));

  ASSERT_TRUE(pg().Exec("ALTER TABLE enderecos ADD COLUMN extra int"));
  auto wider = h.List<Address>(read, {}, columns);
  ASSERT_FALSE(wider.has_value());
  EXPECT_EQ(wider.error().text, "database: the row has 7 columns but 6 destinations were given");
  ASSERT_TRUE(pg().Exec("ALTER TABLE enderecos DROP COLUMN extra"));
  auto rows = h.List<Address>(read, {}, columns);
  ASSERT_TRUE(rows.has_value() && rows->has_value()) << (rows ? "" : rows.error().text);
  EXPECT_EQ((*rows)->size(), 3u);
}

// A statement that runs past DB_STATEMENT_TIMEOUT_MS is cancelled by a cancel request; those
// sent behind it on the same session run as usual.
TEST_F(DatabaseTest, StatementsPastTheTimeoutAreCancelled) {
  UsePool(PoolSettings{
      .size = 1, .pipeline_depth = 16, .statement_timeout = std::chrono::milliseconds(300)});
  Status slow = Fail("not run");
  std::vector<Result<pipelined::PidAndValue>> quick(4, pipelined::PidAndValue{});
  std::vector<Task<void>> requests;
  requests.push_back([](Status& out) -> Task<void> {
    auto h = co_await ConnectDB();
    auto sent = h->Exec("SELECT pg_sleep(30)", {});
    out = co_await std::move(sent);
  }(slow));
  for (int64_t i = 0; i < 4; ++i) requests.push_back(pipelined::LookupOne(i, quick[i]));
  const auto start = std::chrono::steady_clock::now();
  loop::RunAllToEnd(std::move(requests));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().text, "database: the statement ran longer than 300 ms");
  EXPECT_EQ(slow.error().kind, ErrorKind::kStatementFailed);
  // The lookups waited their whole time behind it: each is answered, or past its time as well.
  for (const auto& q : quick) {
    if (!q) {
      EXPECT_EQ(q.error().text, "database: the statement ran longer than 300 ms");
    }
  }
  Result<pipelined::PidAndValue> after = pipelined::PidAndValue{};
  loop::RunToEnd(pipelined::LookupOne(7, after));
  ASSERT_TRUE(after.has_value()) << after.error().text << ": the session serves on";
}

// The timeout bounds each statement's whole wait, its turn behind the others included: eight
// statements held up on one session all end at about their common due time, not one timeout
// after another (eight of them would take four seconds).
TEST_F(DatabaseTest, TheTimeoutBoundsTheWholeWait) {
  UsePool(PoolSettings{
      .size = 1, .pipeline_depth = 16, .statement_timeout = std::chrono::milliseconds(500)});
  std::vector<Status> slow(8, Fail("not run"));
  std::vector<Task<void>> requests;
  for (Status& out : slow) {
    requests.push_back([](Status& result) -> Task<void> {
      auto h = co_await ConnectDB();
      auto sent = h->Exec("SELECT pg_sleep(30)", {});
      result = co_await std::move(sent);
    }(out));
  }
  const auto start = std::chrono::steady_clock::now();
  loop::RunAllToEnd(std::move(requests));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  for (const Status& s : slow) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, "database: the statement ran longer than 500 ms");
  }
}

// The threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Every statement past its time is cancelled, however many were cancelled before it, also by a
// pool opened after ClosePool; the pools share one thread for cancel requests, which ClosePool
// ends.
TEST_F(DatabaseTest, CancelsGoOnAfterManyAndEndWithClosePool) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ClosePool();
    const size_t threads = ThreadCount();
    UsePool(PoolSettings{.size = 1, .statement_timeout = std::chrono::milliseconds(200)});
    EXPECT_EQ(ThreadCount(), threads + 1);
    std::vector<Status> slow(4, Fail("not run"));
    const auto start = std::chrono::steady_clock::now();
    loop::RunToEnd([](std::vector<Status>& out) -> Task<void> {
      auto h = co_await ConnectDB();
      for (Status& s : out) {
        if (!h) {
          s = std::unexpected(h.error());
          continue;
        }
        auto sent = h->Exec("SELECT pg_sleep(30)", {});
        s = co_await std::move(sent);
      }
    }(slow));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    for (const Status& s : slow) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text, "database: the statement ran longer than 200 ms");
    }
    ClosePool();
    EXPECT_EQ(ThreadCount(), threads);
  }
}

TEST_F(DatabaseTest, PreparedNamesStandForTheirTextOnEverySession) {
  // Two sessions at once, each preparing two statements: a name always means the same text.
  UsePool(PoolSettings{.size = 2});
  const char* kOther = "SELECT count(*) FROM enderecos WHERE numero > $1";
  struct Named {
    std::string name, statement;
  };
  const Column<Named> columns[] = {{&Named::name}, {&Named::statement}};
  std::vector<std::vector<Named>> seen;
  SyncHandle a = Connect();
  SyncHandle b = Connect();
  for (SyncHandle* h : {&a, &b}) {
    ASSERT_TRUE(h->Exec(kInsertAddress, {std::string_view("r"), int64_t{1}, std::string_view("c"),
                                         std::string_view("e"), std::string_view("p")}));
    ASSERT_TRUE(h->Exec(kOther, {int64_t{5}}));
    auto named = h->List<Named>(
        "SELECT name, statement FROM pg_prepared_statements ORDER BY statement", {}, columns);
    ASSERT_TRUE(named.has_value()) << named.error().text;
    ASSERT_TRUE(named->has_value());
    seen.push_back(**named);
  }
  // The two statements and the read of the list itself: reads are prepared too.
  ASSERT_EQ(seen[0].size(), 3u);
  ASSERT_EQ(seen[1].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[0][i].name, seen[1][i].name);
    EXPECT_EQ(seen[0][i].statement, seen[1][i].statement);
    EXPECT_TRUE(seen[0][i].name.starts_with("s_")) << seen[0][i].name;
    EXPECT_EQ(seen[0][i].name.size(), 18u);
  }
  EXPECT_NE(seen[0][0].name, seen[0][1].name);
}

TEST_F(DatabaseTest, SessionsReadExactlyWhateverTheServerDefaults) {
  // A role whose sessions would round floats and write dates the SQL way.
  ASSERT_TRUE(pg().Exec("DROP ROLE IF EXISTS api_odd; CREATE ROLE api_odd LOGIN PASSWORD 'odd-pw';"
                        "GRANT ALL ON ALL TABLES IN SCHEMA public TO api_odd;"
                        "ALTER ROLE api_odd SET extra_float_digits = -3;"
                        "ALTER ROLE api_odd SET DateStyle = 'SQL, DMY';"));
  const std::string odd = "host=" + pg().Host() + " port=" + std::to_string(pg().Port()) +
                          " dbname=" + pg().DbName() + " user=api_odd password=odd-pw sslmode=disable";
  for (size_t size : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE("pool size " + std::to_string(size));
    UsePool(PoolSettings{.size = size, .conninfo = odd});
    SyncHandle h = Connect();
    EXPECT_EQ(Shown(h, "SELECT 0.1::float8 + 0.2::float8", Kind::kDouble), "0.30000000000000004");
    EXPECT_EQ(Shown(h, "SELECT '2024-05-06 01:38:09.25'::timestamp", Kind::kTime),
              "2024-05-06T01:38:09.25Z");
    EXPECT_EQ(Shown(h, "SELECT 'ação'::text", Kind::kText), "ação");
  }
}

}  // namespace
}  // namespace api::database
