// Deadlines and descriptor readiness on a loop, for code that must not see the networking library
// (the database layer): the loop's own timers and socket waits behind a plain interface.
//
// Threads: each object belongs to the loop it was made for. Waits are started and cancelled on
// that loop's thread (asserted), and their callbacks run there. The destructor may run once
// nothing runs the loop any more (at the loop's end).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/loop/loop.h"

namespace api::loop {

// One deadline at a time. A wait whose deadline is moved, or that is cancelled, ends (its callback
// runs, with false) rather than being dropped; so does one pending when the timer goes.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timer(Loop& loop);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Sets the deadline; a wait pending ends as cancelled.
  void ExpireAt(Clock::time_point at);

  // Calls `done` once, on the loop: true when the deadline came, false when the wait was
  // cancelled first.
  void Wait(std::function<void(bool expired)> done);

  // Ends the waits pending (they see false). The deadline stays.
  void Cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Watches one descriptor for readiness. The loop's waits are edge-triggered: a wait may end with
// no more to read than a wait before it saw, and readiness left unconsumed is not reported again.
class FdWatch {
 public:
  enum class Fd {
    kOwned,     // closed by Close (or the watch's end)
    kBorrowed,  // its owner closes it: the watch only lets go of it
  };

  FdWatch(Loop& loop, int fd, Fd ownership);
  ~FdWatch();  // as Close
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // The descriptor watched; -1 after Close.
  int fd() const;

  // Call `ready` once, on the loop: true when the descriptor is readable (writable), false when
  // the wait was cancelled or failed. REQUIRES: not closed.
  void WaitReadable(std::function<void(bool ready)> ready);
  void WaitWritable(std::function<void(bool ready)> ready);

  // Ends the waits pending (they see false).
  void Cancel();

  // Ends the waits pending and the watch: an owned descriptor is closed, a borrowed one let go.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace api::loop
