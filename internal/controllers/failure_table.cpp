/*
 * Keeps failure counts per key under one mutex, with a hash map for the counts and a linked list
 * for the order of use. Admit gets its entry through Find, which creates or renews it, and adds an
 * unsettled attempt; Settle takes that attempt off again and may add a failure. Map and list hold
 * the same keys, so an insertion or removal must change both. Find and Evict take no lock: the
 * caller must hold it.
 */
#include "internal/controllers/failure_table.h"

#include <algorithm>

namespace api::controllers {

// At least one entry, so that Evict never meets an empty list.
FailureTable::FailureTable(FailureLimit limit, size_t capacity)
    : limit_(limit), capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<std::chrono::milliseconds> FailureTable::Admit(std::string_view key,
                                                             Clock::time_point now) {
  if (limit_.attempts == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  Entry& entry = Find(KeyOf(key), now);
  // With a limit of 5, 2 failures and 3 unsettled attempts refuse the next one; 0 failures and 3
  // unsettled admit it.
  const bool used_up = entry.failures >= limit_.attempts ||
                       (entry.failures > 0 && entry.failures + entry.unsettled >= limit_.attempts);
  if (used_up) {
    // Rounded up, so a remainder below one millisecond is not given as 0.
    return std::chrono::ceil<std::chrono::milliseconds>(entry.window_start + limit_.window - now);
  }
  ++entry.unsettled;
  return std::nullopt;
}

void FailureTable::Settle(std::string_view key, bool failed, Clock::time_point now) {
  if (limit_.attempts == 0) return;
  std::lock_guard lock(mu_);
  const auto found = entries_.find(KeyOf(key));
  if (found == entries_.end()) return;  // forgotten meanwhile
  Entry& entry = found->second;
  // The entry may have been dropped and made anew since the admission; the unsigned count must not
  // wrap below 0.
  if (entry.unsettled > 0) --entry.unsettled;
  if (!failed) return;
  if (now >= entry.window_start + limit_.window) {
    entry.window_start = now;
    entry.failures = 0;
  }
  if (entry.failures == 0) entry.window_start = now;  // the window starts at the first failure
  ++entry.failures;
}

void FailureTable::Forget(std::string_view key) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(KeyOf(key));
  if (found == entries_.end()) return;
  // The list node goes first, since its iterator lives in the map entry.
  recency_.erase(found->second.recency);
  entries_.erase(found);
}

size_t FailureTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The entry of `key`, made when there is none, its window renewed when it has ended, and moved
// to the front of the recency list.
FailureTable::Entry& FailureTable::Find(const std::string& key, Clock::time_point now) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) Evict();
    recency_.push_front(key);
    return entries_.emplace(key, Entry{now, 0, 0, recency_.begin()}).first->second;
  }
  Entry& entry = found->second;
  recency_.splice(recency_.begin(), recency_, entry.recency);
  if (now >= entry.window_start + limit_.window) {
    entry.window_start = now;
    entry.failures = 0;
  }
  return entry;
}

void FailureTable::Evict() {
  // The key is read from the list node, so the node is removed second.
  entries_.erase(recency_.back());
  recency_.pop_back();
}

}  // namespace api::controllers
