#include "internal/database/pool.h"

#include "internal/common/warning.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include <fmt/format.h>

namespace api::database {
namespace {

// A whole number in [0, maximum] into `out`; a value that does not read leaves `out` as it is
// and adds a warning naming the value kept.
template <class Int>
void ReadNumber(const char* name, const char* text, uint64_t maximum, Int& out,
                std::vector<std::string>* warnings) {
  if (text == nullptr || *text == '\0') return;
  const std::string_view s(text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size() && v <= maximum) {
    out = static_cast<Int>(v);
    return;
  }
  if (warnings != nullptr) {
    warnings->push_back(fmt::format("{}=\"{}\" is not a whole number from 0 to {}; using {}", name,
                                    s, maximum, out));
  }
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// on/off, true/false, yes/no, 1/0 in any letter case; anything else keeps `out` with a warning.
void ReadSwitch(const char* name, const char* text, bool& out,
                std::vector<std::string>* warnings) {
  if (text == nullptr || *text == '\0') return;
  const std::string lower = Lower(text);
  if (lower == "on" || lower == "true" || lower == "yes" || lower == "1") {
    out = true;
  } else if (lower == "off" || lower == "false" || lower == "no" || lower == "0") {
    out = false;
  } else if (warnings != nullptr) {
    warnings->push_back(fmt::format("{}=\"{}\" is not on or off; using {}", name, text,
                                    out ? "on" : "off"));
  }
}

constexpr std::string_view kClosed = "database: the connection pool is closed";

std::mutex shared_mu;
std::shared_ptr<Pool> shared_pool;

}  // namespace

PoolSettings PoolSettingsFrom(const std::function<const char*(const char*)>& lookup,
                              std::vector<std::string>* warnings) {
  PoolSettings s;
  ReadNumber("DB_POOL_SIZE", lookup("DB_POOL_SIZE"), 10'000, s.size, warnings);
  uint64_t wait_ms = static_cast<uint64_t>(s.wait.count());
  ReadNumber("DB_POOL_WAIT_MS", lookup("DB_POOL_WAIT_MS"), 86'400'000, wait_ms, warnings);
  s.wait = std::chrono::milliseconds(wait_ms);
  ReadSwitch("DB_STATEMENT_CACHE", lookup("DB_STATEMENT_CACHE"), s.statement_cache, warnings);
  return s;
}

Result<std::unique_ptr<pg::Session>> Pool::Acquire(const std::string& conninfo) {
  auto lease = Lease(conninfo);
  if (!lease) {
    std::lock_guard lock(mu_);
    ++counted_.failures;
  }
  return lease;
}

Result<std::unique_ptr<pg::Session>> Pool::Lease(const std::string& conninfo) {
  {
    std::lock_guard lock(mu_);
    ++counted_.leases;
  }
  if (settings_.size == 0) {
    if (std::lock_guard lock(mu_); closed_) return Fail(std::string(kClosed));
    return pg::Session::Open(conninfo);
  }
  std::vector<std::unique_ptr<pg::Session>> unwanted;  // closed once the lock is let go
  std::unique_ptr<pg::Session> session;
  {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(std::string(kClosed));
    // Sessions of an earlier connection string are of no further use.
    for (auto& s : idle_) {
      if (s->ConnInfo() != conninfo) unwanted.push_back(std::move(s));
    }
    std::erase(idle_, nullptr);
    open_ -= unwanted.size();
    const auto wait_start = std::chrono::steady_clock::now();
    ++counted_.waiting;
    const bool free = freed_.wait_for(
        lock, settings_.wait, [&] { return closed_ || !idle_.empty() || open_ < settings_.size; });
    --counted_.waiting;
    counted_.waited += std::chrono::steady_clock::now() - wait_start;
    if (closed_) return Fail(std::string(kClosed));
    if (!free) {
      return Fail(fmt::format("database: no free connection after {} ms (pool size {})",
                              settings_.wait.count(), settings_.size));
    }
    if (idle_.empty()) {
      ++open_;
    } else {
      session = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // A session the server ended or restarted under leaves end-of-file or a message on its socket.
  if (session != nullptr && !session->Broken() && session->Idle()) return session;
  session.reset();
  auto fresh = pg::Session::Open(conninfo);
  if (!fresh) Release(nullptr);
  return fresh;
}

// Runs in destructors: it must not throw. A session that cannot be kept is closed instead.
void Pool::Release(std::unique_ptr<pg::Session> session) noexcept {
  if (settings_.size == 0) return;
  const bool keep = session != nullptr && session->Idle() && !session->Broken();
  {
    std::lock_guard lock(mu_);
    bool kept = false;
    if (keep && !closed_) {
      try {
        idle_.push_back(std::move(session));
        kept = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!kept) --open_;
  }
  freed_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<pg::Session>> idle;  // closed once the lock is let go
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  freed_.notify_all();
}

size_t Pool::OpenCount() {
  std::lock_guard lock(mu_);
  return open_;
}

PoolStats Pool::Stats() {
  std::lock_guard lock(mu_);
  PoolStats stats = counted_;
  stats.open = open_;
  stats.idle = idle_.size();
  return stats;
}

std::shared_ptr<Pool> SharedPool() {
  std::lock_guard lock(shared_mu);
  if (shared_pool == nullptr) {
    std::vector<std::string> warnings;
    shared_pool = std::make_shared<Pool>(
        PoolSettingsFrom([](const char* name) { return std::getenv(name); }, &warnings));
    for (const std::string& w : warnings) WarnAtStart(w);
  }
  return shared_pool;
}

void ResetSharedPool(PoolSettings settings) {
  std::lock_guard lock(shared_mu);
  shared_pool = std::make_shared<Pool>(settings);
}

void CloseSharedPool() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(shared_mu);
    pool = shared_pool;
  }
  if (pool != nullptr) pool->Close();
}

}  // namespace api::database
