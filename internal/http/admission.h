// How many handlers of the event loops may be in progress at once, with a bounded line of
// requests waiting for one of those places. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace api::http {

class Admission {
 public:
  using Ticket = uint64_t;
  enum class Outcome { kEntered, kWaiting, kRefused };
  struct Entry {
    Outcome outcome;
    Ticket ticket = 0;  // for kWaiting
  };

  Admission(size_t places, size_t max_waiting) : places_(places), max_waiting_(max_waiting) {}

  // Takes a free place now (kEntered: `on_place` is dropped), or joins the line (kWaiting:
  // `on_place` runs, on the thread that frees a place, once one is handed over), or refuses.
  Entry Enter(std::function<void()> on_place);

  // Leaves the line; false when a place was already handed over.
  bool Withdraw(Ticket ticket);

  // Frees a place: the oldest in line gets it.
  void Leave();

  // Places taken and requests in line.
  size_t BusyCount();
  // Requests in line.
  size_t Waiting();

 private:
  const size_t places_;
  const size_t max_waiting_;
  std::mutex mu_;
  size_t taken_ = 0;        // guarded by mu_
  Ticket next_ticket_ = 0;  // guarded by mu_
  std::map<Ticket, std::function<void()>> waiting_;  // guarded by mu_; the first is the oldest
};

}  // namespace api::http
