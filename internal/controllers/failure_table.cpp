#include "internal/controllers/failure_table.h"

#include <algorithm>

namespace api::controllers {

FailureTable::FailureTable(FailureLimit limit, size_t capacity)
    : limit_(limit), capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<std::chrono::milliseconds> FailureTable::Admit(std::string_view key,
                                                             Clock::time_point now) {
  if (limit_.attempts == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  const std::string k = KeyOf(key);
  auto found = entries_.find(k);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) Evict();
    recency_.push_front(k);
    entries_.emplace(k, Entry{now, 1, recency_.begin()});
    return std::nullopt;
  }
  Entry& entry = found->second;
  Touch(entry);
  const Clock::time_point window_end = entry.window_start + limit_.window;
  if (now >= window_end) {
    entry.window_start = now;
    entry.attempts = 1;
    return std::nullopt;
  }
  if (entry.attempts >= limit_.attempts) {
    return std::chrono::ceil<std::chrono::milliseconds>(window_end - now);
  }
  ++entry.attempts;
  return std::nullopt;
}

void FailureTable::Refund(std::string_view key) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(KeyOf(key));
  if (found != entries_.end() && found->second.attempts > 0) --found->second.attempts;
}

void FailureTable::Forget(std::string_view key) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(KeyOf(key));
  if (found == entries_.end()) return;
  recency_.erase(found->second.recency);
  entries_.erase(found);
}

size_t FailureTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void FailureTable::Touch(Entry& entry) {
  recency_.splice(recency_.begin(), recency_, entry.recency);
}

void FailureTable::Evict() {
  entries_.erase(recency_.back());
  recency_.pop_back();
}

}  // namespace api::controllers
