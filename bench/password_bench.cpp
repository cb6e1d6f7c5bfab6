// Cost of one bcrypt (cost 10) hash and check, alone and with one on every core at once, as the
// service's password threads run them: the registrations and logins per second the machine can
// do at most.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/password/password.h"

namespace {

void BM_GerarHashSenha(benchmark::State& state) {
  for (auto _ : state) {
    auto kept = api::password::GerarHashSenha("segredo de carga");
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GerarHashSenha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GerarHashSenha)->ThreadPerCpu()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VerificarSenha(benchmark::State& state) {
  const std::string kept = api::password::GerarHashSenha("senha-1").value();
  for (auto _ : state) {
    bool match = api::password::VerificarSenha("senha-1", kept);
    benchmark::DoNotOptimize(match);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerificarSenha)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerificarSenha)->ThreadPerCpu()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
