#include "internal/password/password.h"

#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/loop/later.h"
#include "internal/password/workers.h"

namespace api::password {
namespace {

constexpr int kCost = 10;
constexpr size_t kMaxPasswordBytes = 72;  // bcrypt reads no further
constexpr size_t kBcryptLength = 60;
// A kept value of the same cost that no check is meant to match: checks that have no bcrypt
// kept value of their own spend the same time on this one, so that the answer's timing does
// not tell whether an account exists.
constexpr const char* kTimingKeptValue =
    "$2b$10$.jKX1nBADQkBgoYf.6ZXYOmNOZ1juaGVejk06HirsBBKolb4qaRii";

bool LooksLikeBcrypt(std::string_view kept) {
  return kept.starts_with("$2a$") || kept.starts_with("$2b$") || kept.starts_with("$2y$");
}

// Compares in time that depends on the lengths only, not on where the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

std::atomic<uint64_t> waiting{0};
std::atomic<uint64_t> running{0};
std::atomic<uint64_t> finished{0};
std::atomic<int64_t> busy_ns{0};

// crypt_r over a heap-allocated work area (it is too large for a thread's stack).
// Returns empty text when hashing fails.
std::string Crypt(const std::string& phrase, const char* setting) {
  const auto start = std::chrono::steady_clock::now();
  ++running;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  std::string kept = (out == nullptr || out[0] == '*') ? std::string() : std::string(out);
  busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
  --running;
  ++finished;
  return kept;
}

}  // namespace

Result<std::string> GerarHashSenha(std::string_view senha) {
  if (senha.size() > kMaxPasswordBytes) {
    return Fail(ErrorKind::kBadInput, "password is longer than 72 bytes");
  }
  if (senha.find('\0') != std::string_view::npos) {
    return Fail(ErrorKind::kBadInput, "password contains a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random-bytes pointer makes libcrypt draw the salt from the system's secure source.
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail(std::string("cannot make a password salt: ") + std::strerror(errno));
  }
  std::string kept = Crypt(std::string(senha), setting);
  if (kept.size() != kBcryptLength) return Fail("cannot hash the password");
  return kept;
}

bool VerificarSenha(std::string_view senha, std::string_view kept) {
  const bool bcrypt = LooksLikeBcrypt(kept) && kept.size() == kBcryptLength;
  const bool checkable = bcrypt && senha.size() <= kMaxPasswordBytes &&
                         senha.find('\0') == std::string_view::npos;
  const std::string phrase(senha.substr(0, std::min(senha.size(), kMaxPasswordBytes)));
  const std::string computed =
      Crypt(phrase, checkable ? std::string(kept).c_str() : kTimingKeptValue);
  if (checkable) return computed.size() == kBcryptLength && ConstantTimeEqual(computed, kept);
  if (kept.empty() || senha.size() > kMaxPasswordBytes || bcrypt || LooksLikeBcrypt(kept))
    return false;
  return ConstantTimeEqual(senha, kept);
}

HashingStats Stats() {
  return HashingStats{waiting.load(), running.load(), finished.load(),
                      std::chrono::nanoseconds(busy_ns.load())};
}

}  // namespace api::password

namespace api::password {
namespace {

constexpr int kNice = 10;

std::atomic<size_t> max_waiting{1024};
std::atomic<int64_t> max_wait_ms{10'000};

Workers& Threads() {
  static Workers workers(std::max(1u, std::thread::hardware_concurrency()), max_waiting.load(),
                         std::chrono::milliseconds(max_wait_ms.load()), kNice);
  return workers;
}

// Runs `work` on the password threads and resumes the caller with its outcome.
template <class T, class Work>
Task<Result<T>> OffLoop(Work work) {
  if (loop::Current() == nullptr) co_return work();
  co_return co_await loop::Later<Result<T>>{[&](std::function<void(Result<T>)> done) {
    ++waiting;
    if (!Threads().Submit([work, done](bool in_time) {
          --waiting;
          done(in_time ? work() : Fail(ErrorKind::kBusy, std::string(kBusy)));
        })) {
      --waiting;
      done(Fail(ErrorKind::kBusy, std::string(kBusy)));
    }
  }};
}

}  // namespace

void SetLine(size_t requests, std::chrono::milliseconds max_wait) {
  max_waiting.store(requests);
  max_wait_ms.store(max_wait.count());
}

Task<Result<std::string>> Hash(std::string senha) {
  return OffLoop<std::string>([senha = std::move(senha)]() -> Result<std::string> {
    return GerarHashSenha(senha);
  });
}

Task<Result<bool>> Check(std::string senha, std::string kept) {
  return OffLoop<bool>([senha = std::move(senha), kept = std::move(kept)]() -> Result<bool> {
    return VerificarSenha(senha, kept);
  });
}

}  // namespace api::password
