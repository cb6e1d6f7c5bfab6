// The networking side of a Loop, for the .cpp files of the engine and the database layer only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "internal/loop/loop.h"

namespace api::loop {

// A registration with a loop's reactor that outlives one piece of work (a database session's
// socket, kept from one statement to the next). The loop lets each go, without closing the
// descriptor, before it ends; its owner registers afresh wherever it is used next.
class Registration {
 public:
  // From any thread; only the first call has an effect.
  virtual void LetGo() = 0;

 protected:
  ~Registration() = default;
};

class Loop {
 public:
  Loop() = default;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // From the loop's own thread: `r` is let go when the loop ends, if it still exists then.
  void Keep(std::weak_ptr<Registration> r);

  boost::asio::io_context io{1};

 private:
  std::vector<std::weak_ptr<Registration>> kept_;  // the loop's own thread, or its end
};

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
