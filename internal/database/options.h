// The settings of the database pool and what it reports. No networking headers here.
//
// Threads: plain values; a pool copies its settings when it is made and never changes them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace api::database {

// The defaults below serve callers that set only a few fields (the pool's tests). The service
// sets every field from its own settings (config/settings.h, where its defaults are written).
struct PoolSettings {
  // Sessions of the process, split evenly between `loops` (each loop opens at most its share,
  // rounded up); 0 opens a fresh session per handle, closed after it.
  size_t size = 16;
  std::chrono::milliseconds wait{5000};  // how long a statement waits for a session to take it
  bool statement_cache = true;           // statements are prepared once per session, by name
  // Statements in flight on one session at once, stuck or not (further ones wait in the pool's
  // line), and so reads in one group. Each write travels in a segment of its own ending in a Sync,
  // which a transaction-mode pooler keeps together, and so does each group of reads.
  size_t pipeline_depth = 8;
  // A session with statements in flight that has shown no sign of life for this long is stuck:
  // no further statement is sent behind it.
  std::chrono::milliseconds stuck_after{20};
  // Sessions past `size` while every open one is stuck, split like it; a loop of one session opens
  // one such spare even at 0 (Limits::Spare).
  size_t overflow = 0;
  std::chrono::milliseconds connect_timeout{10000};  // 0: none
  // How long a statement may run before the server is asked to cancel it (a cancel request: it
  // works behind poolers, where a session setting would not last). 0: no bound.
  std::chrono::milliseconds statement_timeout{0};
  size_t loops = 1;      // the event loops that share the pool (the service's I/O threads)
  std::string conninfo{};  // the server, as a keyword/value connection string
  // Empty: reads share the sessions of `conninfo`. Else reads go on sessions of their own, opened
  // with this string (a standby's), each loop keeping them apart from the write sessions; the
  // fields above apply to each kind on its own.
  std::string read_conninfo{};

  // A loop's share of `n` sessions.
  size_t PerLoop(size_t n) const { return (n + loops - 1) / std::max<size_t>(loops, 1); }
};

// What the pool has done so far, for the operators' metrics.
struct PoolStats {
  size_t open = 0;     // sessions open or being opened
  size_t idle = 0;     // sessions open with nothing in flight
  size_t waiting = 0;  // statements (and handles) waiting for a session
  uint64_t leases = 0;                 // handles asked for
  std::chrono::nanoseconds waited{0};  // time spent waiting for a session, in all
  uint64_t failures = 0;               // handles and statements that got no session: none in
                                       // time, or opening one failed
  size_t in_flight = 0;  // statements sent or about to be, on every session
  size_t deepest = 0;    // most statements one session has carried at once
  // Sessions open, by the server they were opened on ("host:port"), its role then and what they
  // carry.
  struct Sessions {
    std::string server;
    bool standby = false;  // the server was in recovery (a hot standby) when the session opened
    bool reads = false;    // sessions of the reads (DB_READ_FROM=standby), else of the writes
    size_t count = 0;
  };
  std::vector<Sessions> sessions;
  // Write sessions that opened on another server than the write session before them: the
  // primary changed (a failover or switchover seen by this process).
  uint64_t primary_changes = 0;
};

}  // namespace api::database
