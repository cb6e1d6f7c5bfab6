// Failed attempts counted per key (a CPF, a client address) in fixed windows, in a table of
// bounded size. When the table is full, the key whose last attempt is oldest is forgotten, so a
// flood of new keys costs memory up to the bound and no more. Thread-safe.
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

  // Counts an attempt for `key`, unless the key has used up its window: then counts nothing and
  // gives how long until the window ends. An attempt that turns out not to fail is given back
  // with Refund or Forget.
  std::optional<std::chrono::milliseconds> Admit(std::string_view key, Clock::time_point now);
  // Gives back one attempt counted by Admit in the window still running.
  void Refund(std::string_view key);
  // Drops every count of `key`.
  void Forget(std::string_view key);

  size_t size() const;

 private:
  struct Entry {
    Clock::time_point window_start;
    uint64_t attempts = 0;
    std::list<std::string>::iterator recency;
  };

  static std::string KeyOf(std::string_view key) { return std::string(key.substr(0, kKeyBytes)); }
  void Touch(Entry& entry);
  void Evict();

  const FailureLimit limit_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  std::list<std::string> recency_;                  // most recent first; guarded by mu_
};

}  // namespace api::controllers
