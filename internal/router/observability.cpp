/*
 * Supplies what the admin listener serves: a readiness probe that ends in a database round trip,
 * and metric families whose values are read through callbacks. AdminRoutes makes one
 * ReadinessCheck and hands its Start to the listener; Start queues the probe's callback and, when
 * no check is running, posts Check to the check's own loop, which later tells everyone queued.
 * AddServiceMetrics registers callbacks that fetch current figures from the pool, the password
 * hashing and the login throttle, so nothing is cached here. Its caller must keep the returned
 * registrations for as long as the families should be shown.
 */
#include "internal/router/observability.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/controllers/login_throttle.h"
#include "internal/database/database.h"
#include "internal/loop/loop.h"
#include "internal/metrics/process.h"
#include "internal/password/password.h"
#include "internal/router/reference_page.h"

namespace api::router {
namespace {

using namespace std::chrono_literals;

// Sets both the wait given to the listener and the number in the late message, which thus reads
// "no answer within 2000 ms".
constexpr std::chrono::milliseconds kReadyTimeout = 2s;

// Ready means that a session was obtained and a statement answered on it; a session the pool
// merely holds open proves nothing about the server now. Either failure is passed on with its own
// error.
Task<Status> DatabaseRoundTrip() {
  auto handle = co_await database::ConnectDB();
  if (!handle) co_return std::unexpected(handle.error());
  // Only whether the statement succeeded matters; the value it returns is dropped.
  if (auto one = co_await handle->QueryId("SELECT 1", {}); !one)
    co_return std::unexpected(one.error());
  co_return Ok();
}

// The readiness check: one database round trip at a time, on a loop and thread of its own that
// live as long as the admin listener's routes (so a check keeps its database session between
// probes). Probes that come while a check runs share its outcome, so an unreachable server does
// not pile checks up; the admin listener bounds how long each probe waits.
class ReadinessCheck {
 public:
  // Returns without waiting for the database; `done` is called once the check it joined has an
  // outcome.
  void Start(std::function<void(Status)> done) {
    {
      // Queueing the callback and testing running_ happen under one lock, and Check empties the
      // queue and clears running_ under the same lock. So a callback is either taken by the check
      // under way or starts a new one, and is never left in the queue with no check to answer it.
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(done));
      if (running_) return;
      running_ = true;
    }
    // Posted after the lock is released, so the loop's thread does not have to wait for this one
    // to let go of mu_.
    loop::Post(thread_.loop(), [this] { Spawn(Check(), [](std::exception_ptr) {}); });
  }

 private:
  // Runs one round trip, then answers every probe queued up to the moment it takes the queue,
  // including those that came while the database was being asked.
  Task<void> Check() {
    // Starts as a failure, so that success can only come from the round trip itself.
    Status outcome = Fail("the readiness check failed");
    try {
      outcome = co_await DatabaseRoundTrip();
    } catch (const std::exception& e) {
      // The exception becomes an ordinary outcome so that the code below still runs: without it
      // running_ would stay set and later probes would queue behind a check that has ended.
      outcome = Fail(std::string("the readiness check failed: ") + e.what());
    }
    std::vector<std::function<void(Status)>> done;
    {
      std::lock_guard lock(mu_);
      // Takes the whole queue and leaves it empty. The callbacks run after the lock is dropped, so
      // one that calls Start again does not deadlock, and a probe arriving meanwhile begins a
      // fresh check rather than getting this older outcome.
      done.swap(waiting_);
      running_ = false;
    }
    for (auto& tell : done) tell(outcome);
  }

  std::mutex mu_;
  std::vector<std::function<void(Status)>> waiting_;  // guarded by mu_
  bool running_ = false;                             // guarded by mu_
  loop::Thread thread_;  // last: it ends, and stops using this object, first
};

// Keeps the fraction: 1,500,000,000 ns gives 1.5.
double Seconds(std::chrono::nanoseconds time) {
  return std::chrono::duration<double>(time).count();
}

// Registers one figure of the pool. `read` is a plain function pointer, so the lambdas passed for
// it cannot capture anything. Each reading takes its own snapshot of the statistics, so two
// families shown together may come from slightly different moments.
metrics::Registration PoolValue(std::string name, std::string help, metrics::Type type,
                                double (*read)(const database::PoolStats&)) {
  return metrics::AddValue(std::move(name), std::move(help), type,
                           [read] { return read(database::CurrentStats()); });
}

// A label value as the text format wants it: backslash, double quote and newline escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The backslash goes out first, then the character, with a newline turned into the letter n: a
    // newline becomes the two characters \n, and a"b becomes a\"b.
    if (c == '\\' || c == '"' || c == '\n') out.push_back('\\');
    out.push_back(c == '\n' ? 'n' : c);
  }
  return out;
}

// The counterpart of PoolValue for the password threads' statistics, with the same rule for
// `read`.
metrics::Registration HashingValue(std::string name, std::string help, metrics::Type type,
                                   double (*read)(const password::HashingStats&)) {
  return metrics::AddValue(std::move(name), std::move(help), type,
                           [read] { return read(password::Stats()); });
}

}  // namespace

// The handler holds the check by shared_ptr, so copies of the handler share one check, and the
// check, its thread included, lives until the last copy is gone.
http::AdminRoutes AdminRoutes() {
  auto check = std::make_shared<ReadinessCheck>();
  return http::AdminRoutes{
      .ready = [check](std::function<void(Status)> done) { check->Start(std::move(done)); },
      .ready_within = kReadyTimeout,
      .ready_late = "database: no answer within " + std::to_string(kReadyTimeout.count()) + " ms",
      .metrics = metrics::Render,
      .docs = ReferencePage()};
}

// Families that only grow are counters and end in _total; the gauges can also fall or stay level.
// The callbacks capture no local of this function, so they stay valid after it returns.
std::vector<metrics::Registration> AddServiceMetrics() {
  using metrics::Type;
  using database::PoolStats;
  using password::HashingStats;
  std::vector<metrics::Registration> added;
  // Read from the pool's settings rather than its statistics, hence not through PoolValue.
  added.push_back(metrics::AddValue(
      "api_db_pool_max_connections", "Most database sessions the pool keeps open (DB_POOL_SIZE).",
      Type::kGauge, [] { return static_cast<double>(database::CurrentSettings().size); }));
  added.push_back(PoolValue("api_db_pool_open_connections",
                            "Database sessions open or being opened, leased or idle.",
                            Type::kGauge,
                            [](const PoolStats& s) { return static_cast<double>(s.open); }));
  added.push_back(PoolValue("api_db_pool_idle_connections",
                            "Database sessions kept for the next request.", Type::kGauge,
                            [](const PoolStats& s) { return static_cast<double>(s.idle); }));
  added.push_back(PoolValue("api_db_pool_waiting_requests",
                            "Requests waiting for a free database session.", Type::kGauge,
                            [](const PoolStats& s) { return static_cast<double>(s.waiting); }));
  added.push_back(PoolValue("api_db_statements_in_flight",
                            "Database statements sent, or about to be, on every session.",
                            Type::kGauge,
                            [](const PoolStats& s) { return static_cast<double>(s.in_flight); }));
  added.push_back(PoolValue(
      "api_db_session_statements_max",
      "Most statements one database session has carried at once (at most DB_PIPELINE_DEPTH).",
      Type::kGauge, [](const PoolStats& s) { return static_cast<double>(s.deepest); }));
  added.push_back(PoolValue("api_db_pool_leases_total", "Database sessions asked of the pool.",
                            Type::kCounter,
                            [](const PoolStats& s) { return static_cast<double>(s.leases); }));
  // The pool keeps this as a duration; it is shown in seconds, as the name says.
  added.push_back(PoolValue("api_db_pool_wait_seconds_total",
                            "Time requests spent waiting for a free database session.",
                            Type::kCounter, [](const PoolStats& s) { return Seconds(s.waited); }));
  added.push_back(PoolValue(
      "api_db_pool_failures_total",
      "Requests that got no database session: none freed up in time, or opening one failed.",
      Type::kCounter, [](const PoolStats& s) { return static_cast<double>(s.failures); }));
  // Registered as a whole family because the number of samples varies: one for each entry in the
  // pool's session list, and none when that list is empty.
  added.push_back(metrics::Add(metrics::Family{
      .name = "api_db_sessions",
      .help = "Database sessions open, by server, the server's role when each opened (primary or "
              "standby) and their use (write, or read with DB_READ_FROM=standby).",
      .type = Type::kGauge,
      .read = [] {
        std::vector<metrics::Sample> samples;
        for (const PoolStats::Sessions& s : database::CurrentStats().sessions) {
          // Only the server name is escaped, since role and use are fixed words. A sample's labels
          // look like server="db1",role="standby",use="read".
          samples.push_back(metrics::Sample{
              .labels = fmt::format(R"(server="{}",role="{}",use="{}")", LabelValue(s.server),
                                    s.standby ? "standby" : "primary", s.reads ? "read" : "write"),
              .value = static_cast<double>(s.count)});
        }
        return samples;
      }}));
  added.push_back(PoolValue(
      "api_db_primary_changes_total",
      "Write sessions that opened on another server than the write session before them: "
      "failovers and switchovers seen.",
      Type::kCounter, [](const PoolStats& s) { return static_cast<double>(s.primary_changes); }));
  added.push_back(HashingValue("api_password_hashing_waiting",
                               "bcrypt computations waiting for a password thread.",
                               Type::kGauge, [](const HashingStats& s) {
                                 return static_cast<double>(s.waiting);
                               }));
  added.push_back(HashingValue("api_password_hashing_running",
                               "bcrypt computations (hashes and login checks) running now.",
                               Type::kGauge, [](const HashingStats& s) {
                                 return static_cast<double>(s.running);
                               }));
  added.push_back(HashingValue("api_password_hashing_finished_total",
                               "bcrypt computations (hashes and login checks) finished.",
                               Type::kCounter, [](const HashingStats& s) {
                                 return static_cast<double>(s.finished);
                               }));
  added.push_back(HashingValue("api_password_hashing_seconds_total",
                               "Time spent in finished bcrypt computations.", Type::kCounter,
                               [](const HashingStats& s) { return Seconds(s.time); }));
  added.push_back(metrics::AddValue(
      "api_login_throttled_total",
      "Logins refused with 429 because their CPF or client address used up its failures.",
      Type::kCounter, [] { return static_cast<double>(controllers::ThrottledLogins()); }));
  // Moved into the same vector, so that the process families last exactly as long as the service's
  // own.
  for (auto& process : metrics::AddProcessFamilies()) added.push_back(std::move(process));
  return added;
}

}  // namespace api::router
