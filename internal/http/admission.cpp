/*
 * Caps work in progress at a fixed number of places, with a bounded queue behind them. Enter takes
 * a place, queues a callback or refuses; whoever holds a place gives it up through Leave, which
 * passes it to the oldest waiter.
 */
#include "internal/http/admission.h"

#include <utility>

namespace api::http {

Admission::Entry Admission::Enter(std::function<void()> on_place) {
  std::lock_guard lock(mu_);
  if (taken_ < places_ && waiting_.empty()) {
    ++taken_;
    return {Outcome::kEntered};
  }
  if (waiting_.size() >= max_waiting_) return {Outcome::kRefused};
  const Ticket ticket = next_ticket_++;
  waiting_.emplace_hint(waiting_.end(), ticket, std::move(on_place));
  return {Outcome::kWaiting, ticket};
}

bool Admission::Withdraw(Ticket ticket) {
  std::function<void()> dropped;  // destroyed once the lock is let go
  std::lock_guard lock(mu_);
  const auto it = waiting_.find(ticket);
  // The callback was already taken out to run, so that place is still owed a Leave.
  if (it == waiting_.end()) return false;
  dropped = std::move(it->second);
  waiting_.erase(it);
  return true;
}

void Admission::Leave() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --taken_;
      return;
    }
    next = std::move(waiting_.begin()->second);  // the place passes on, still taken
    waiting_.erase(waiting_.begin());
  }
  // Runs with the lock released, because mu_ is not recursive and the callback may call back into
  // this object.
  next();
}

size_t Admission::BusyCount() {
  std::lock_guard lock(mu_);
  return taken_ + waiting_.size();
}

size_t Admission::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace api::http
