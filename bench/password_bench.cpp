// Cost of one bcrypt (cost 10) hash and check: registrations and logins per second per core.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/password/password.h"

namespace {

void BM_GerarHashSenha(benchmark::State& state) {
  for (auto _ : state) {
    auto kept = api::password::GerarHashSenha("segredo de carga");
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_GerarHashSenha)->Unit(benchmark::kMillisecond);

void BM_VerificarSenha(benchmark::State& state) {
  const std::string kept = api::password::GerarHashSenha("senha-1").value();
  for (auto _ : state) {
    bool match = api::password::VerificarSenha("senha-1", kept);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_VerificarSenha)->Unit(benchmark::kMillisecond);

}  // namespace
