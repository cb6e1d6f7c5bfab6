// Failed attempts counted per key (a CPF, a client address) in fixed windows, in a table of
// bounded size. When the table is full, the key whose last attempt is oldest is forgotten, so a
// flood of new keys costs memory up to the bound and no more. Thread-safe.
//
// An attempt is admitted before its outcome is known and settled once it is. A key is refused
// once its failures in the window reach the limit; and, once it has failed at all in the window,
// also when its failures and the attempts still unsettled would reach it, so that many attempts
// sent at once get past the limit by at most one batch. Attempts that do not fail cost nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace api::controllers {

struct FailureLimit {
  uint64_t attempts = 0;  // failures allowed per window; 0: no limit
  std::chrono::milliseconds window{0};
};

class FailureTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Keys longer than kKeyBytes are told apart by their first kKeyBytes only.
  static constexpr size_t kKeyBytes = 64;

  FailureTable(FailureLimit limit, size_t capacity);

  // Admits an attempt for `key`, to be settled with Settle; or, when the key has used up its
  // window, admits nothing and gives how long until the window ends.
  std::optional<std::chrono::milliseconds> Admit(std::string_view key, Clock::time_point now);
  // Ends an admitted attempt; `failed` counts it against the key.
  void Settle(std::string_view key, bool failed, Clock::time_point now);
  // Drops every count of `key` (its unsettled attempts settle as nothing).
  void Forget(std::string_view key);

  size_t size() const;

 private:
  struct Entry {
    Clock::time_point window_start;
    uint64_t failures = 0;
    uint64_t unsettled = 0;
    std::list<std::string>::iterator recency;
  };

  static std::string KeyOf(std::string_view key) { return std::string(key.substr(0, kKeyBytes)); }
  Entry& Find(const std::string& key, Clock::time_point now);
  void Evict();

  const FailureLimit limit_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  std::list<std::string> recency_;                  // most recent first; guarded by mu_
};

}  // namespace api::controllers
