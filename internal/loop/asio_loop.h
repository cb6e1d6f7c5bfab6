// The networking side of a Loop, for the .cpp files of the HTTP engine and of the loop itself;
// the database layer waits through internal/loop/io.h.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <unordered_map>

#include "internal/loop/loop.h"

namespace api::loop {

// Thread safety: `io` is Asio's (post from anywhere, run on the loop's thread); the slots belong
// to the loop's thread.
class Loop {
 public:
  Loop() = default;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context io{1};

  // Destroys the slots' objects. REQUIRES: on the loop's thread, or once nothing runs it.
  void ClearSlots();

 private:
  friend std::shared_ptr<void>& Slot(Loop& loop, const void* key);
  // Declared after io, so emptied before it goes: slot objects may own I/O objects of io.
  std::unordered_map<const void*, std::shared_ptr<void>> slots_;
};

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Makes `loop` this thread's current loop while it lives.
class Scope {
 public:
  explicit Scope(Loop* loop);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Loop* previous_;
};

}  // namespace api::loop
