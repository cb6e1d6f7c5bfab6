// The networking side of a Loop, for the .cpp files of the engine and the database layer only.
#pragma once

#include <boost/asio/io_context.hpp>

#include "internal/loop/loop.h"

namespace api::loop {

class Loop {
 public:
  boost::asio::io_context io{1};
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
