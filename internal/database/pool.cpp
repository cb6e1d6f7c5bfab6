#include "internal/database/pool.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace api::database {
namespace {

template <class Int>
void ReadNumber(const char* text, Int& out) {
  if (text == nullptr) return;
  const std::string_view s(text);
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) out = v;
}

bool IsOff(const char* text) {
  if (text == nullptr) return false;
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "off" || lower == "0" || lower == "false";
}

constexpr std::string_view kClosed = "database: the connection pool is closed";

std::mutex shared_mu;
std::shared_ptr<Pool> shared_pool;

}  // namespace

PoolSettings PoolSettingsFrom(const std::function<const char*(const char*)>& lookup) {
  PoolSettings s;
  ReadNumber(lookup("DB_POOL_SIZE"), s.size);
  uint32_t wait_ms = static_cast<uint32_t>(s.wait.count());
  ReadNumber(lookup("DB_POOL_WAIT_MS"), wait_ms);
  s.wait = std::chrono::milliseconds(wait_ms);
  s.statement_cache = !IsOff(lookup("DB_STATEMENT_CACHE"));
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

void Pool::Release(std::unique_ptr<pg::Session> session) {
  if (settings_.size == 0) return;
  const bool keep = session != nullptr && session->Idle() && !session->Broken();
  {
    std::lock_guard lock(mu_);
    if (keep && !closed_) {
      idle_.push_back(std::move(session));
    } else {
      --open_;
    }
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
    shared_pool = std::make_shared<Pool>(
        PoolSettingsFrom([](const char* name) { return std::getenv(name); }));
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
