// The process-wide pool of database sessions behind ConnectDB.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/pg/session.h"

namespace api::database {

struct PoolSettings {
  size_t size = 16;  // most sessions open at once; 0 opens a fresh one per lease, closed after it
  std::chrono::milliseconds wait{5000};  // how long a lease waits for a free session
  bool statement_cache = true;           // writes keep named prepared statements per session
};

// Reads DB_POOL_SIZE, DB_POOL_WAIT_MS and DB_STATEMENT_CACHE (on/off, true/false, yes/no, 1/0)
// through `lookup` (getenv's shape). A missing value keeps its default; so does one that does
// not read, with a line for `warnings` that names the value used.
PoolSettings PoolSettingsFrom(const std::function<const char*(const char*)>& lookup,
                              std::vector<std::string>* warnings = nullptr);

// What the pool has done so far, for the operators' metrics.
struct PoolStats {
  size_t open = 0;     // sessions open or being opened, leased or idle
  size_t idle = 0;     // sessions kept for the next lease
  size_t waiting = 0;  // leases waiting for a session to free up
  uint64_t leases = 0;                    // leases asked for
  std::chrono::nanoseconds waited{0};     // time leases spent waiting for a free session, in all
  uint64_t failures = 0;                  // leases that failed: no free session in time, or
                                          // opening one failed
};

// Hands out sessions one lease at a time. Never more than `size` sessions are open at once.
class Pool {
 public:
  explicit Pool(PoolSettings settings) : settings_(settings) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const PoolSettings& Settings() const { return settings_; }

  // An idle session of `conninfo` that is open, outside a transaction and quiet on its socket,
  // else a freshly opened one. Fails when no session frees up within the wait, or with the
  // failure to open one.
  Result<std::unique_ptr<pg::Session>> Acquire(const std::string& conninfo);

  // Ends a lease. An idle, healthy session is kept for the next lease; any other is closed.
  // Passing nothing just frees the lease's place.
  void Release(std::unique_ptr<pg::Session> session) noexcept;

  // Closes the idle sessions now and each leased one when it is released; later leases fail.
  void Close();

  // Sessions open or being opened, leased or idle.
  size_t OpenCount();

  PoolStats Stats();

 private:
  Result<std::unique_ptr<pg::Session>> Lease(const std::string& conninfo);

  PoolSettings settings_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<pg::Session>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
  PoolStats counted_;  // the counters; open and idle are read from the fields above
};

// The pool ConnectDB uses, made from the environment at first use, which prints a warning line
// on standard error for each setting that does not read.
std::shared_ptr<Pool> SharedPool();

// Puts a new pool with `settings` in the shared one's place. Leases of the old pool end in it.
void ResetSharedPool(PoolSettings settings);

// Closes the shared pool (when one was made) as Pool::Close does; for the end of the process.
void CloseSharedPool();

}  // namespace api::database
