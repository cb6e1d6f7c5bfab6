// Holding the service's statements up on the test cluster, and watching its sessions there.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pg_cluster.h"

namespace testsupport {

// An ACCESS EXCLUSIVE lock on `table`, held in an open transaction on a connection of its own
// (application_name "lock-holder") until Release or destruction: every statement of the service
// on that table waits for it.
class TableLock {
 public:
  TableLock(const PgCluster& db, const std::string& table)
      : conn_(PQconnectdb((db.ConnInfo() + " application_name=lock-holder").c_str())) {
    Run("BEGIN");
    Run("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
  }
  ~TableLock() { Release(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  void Release() {
    if (conn_ == nullptr) return;
    Run("ROLLBACK");
    PQfinish(conn_);
    conn_ = nullptr;
  }

 private:
  void Run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn_);
    PQclear(r);
  }

  PGconn* conn_;
};

// Sessions on the test database other than the asking one and the lock holder.
inline constexpr const char* kServiceSessions =
    "FROM pg_stat_activity WHERE datname = current_database() AND backend_type = 'client backend' "
    "AND pid <> pg_backend_pid() AND application_name <> 'lock-holder'";

// The pids of the sessions waiting for a lock, once there are `count` of them; fewer (and a test
// failure) when that does not happen within 10 s.
inline std::vector<std::string> LockWaiters(PgCluster& db, size_t count) {
  std::vector<std::string> pids;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    pids.clear();
    std::istringstream list(
        db.Scalar(std::string("SELECT coalesce(string_agg(pid::text, ' '), '') ") +
                  kServiceSessions + " AND wait_event_type = 'Lock'"));
    for (std::string pid; list >> pid;) pids.push_back(pid);
    if (pids.size() >= count || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pids.size(), count) << "sessions waiting for a lock";
  return pids;
}

// The number of the service's sessions once it settles at `want` (ended sessions take a moment
// to leave the list), or what it is after 10 s.
inline int ServiceSessionsSettlingAt(PgCluster& db, int want) {
  int n = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    if (n >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = std::stoi(db.Scalar(std::string("SELECT count(*) ") + kServiceSessions));
  }
  return n;
}

}  // namespace testsupport
