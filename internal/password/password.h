// Password protection: the kept value stored for a password, and the check at login.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/task.h"

namespace api::password {

// bcrypt (2b, cost 10) of `senha` with a fresh salt from the system's secure random source.
// Fails for a password longer than bcrypt's 72-byte input, or when hashing itself fails.
Result<std::string> GerarHashSenha(std::string_view senha);

// Whether `senha` matches the kept value. An empty kept value never matches; a bcrypt kept value
// is checked by bcrypt; any other kept value is compared byte for byte. Constant-time compares.
bool VerificarSenha(std::string_view senha, std::string_view kept);

// The bcrypt computations (hashes and checks) so far, for the operators' metrics. They run on
// the password threads, each taking tens of milliseconds of CPU.
struct HashingStats {
  uint64_t waiting = 0;   // in line for a password thread
  uint64_t running = 0;   // computing now
  uint64_t finished = 0;  // done
  std::chrono::nanoseconds time{0};  // spent on the finished ones, in all
};
HashingStats Stats();

// The failure text of Hash and Check when the line in front of the password threads is full or
// waited too long (their error is then of kind ErrorKind::kBusy).
inline constexpr std::string_view kBusy = "password work is busy";

// How many computations may wait for a password thread (1024 unless set) and for how long
// (10 s unless set; zero: no bound). Past the count Hash and Check fail with kBusy at once; one
// that waited longer than the time fails with kBusy when its turn comes. Set before the first.
void SetLine(size_t requests, std::chrono::milliseconds max_wait);

// GerarHashSenha and VerificarSenha on the password threads (as many as cores, at a lower
// priority than the I/O threads), resuming the caller on its loop. Called outside an event
// loop, they run on the calling thread.
Task<Result<std::string>> Hash(std::string senha);
Task<Result<bool>> Check(std::string senha, std::string kept);

}  // namespace api::password
