// Body binding and answer writing for the employee record, the service's largest.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/models/funcionario.h"

namespace {

using api::models::Funcionario;

constexpr std::string_view kBody = R"({
  "nome": "Maria da Concei\u00e7\u00e3o Ara\u00fajo",
  "cpf": "123.456.789-09",
  "numero_de_filhos": 2,
  "estado_civil": "casada",
  "renda": 8500,
  "data_pagamento": "05",
  "carga_horaria": 40.5,
  "creci": 123456,
  "funcao": "corretora",
  "password": "uma senha razoavelmente longa"
})";

// Password is left unset. One timestamp has a fraction and offset 0, the other no fraction and an
// offset of -10800.
Funcionario Employee(uint64_t id) {
  Funcionario f;
  f.ID = id;
  f.Nome = "Maria da Concei\u00e7\u00e3o Ara\u00fajo";
  f.Cpf = "123.456.789-09";
  f.NumeroFilhos = 2;
  f.EstadoCivil = "casada";
  f.Renda = 8500;
  f.DataPagamento = "05";
  f.CargaHoraria = 40.5;
  f.Creci = 123456;
  f.Funcao = "corretora";
  f.CreatedAt = api::Timestamp::FromCivil({2024, 3, 1, 12, 30, 15}, 123'456'000, 0);
  f.UpdatedAt = api::Timestamp::FromCivil({2024, 3, 2, 8, 0, 0}, 0, -3 * 3600);
  return f;
}

void BM_BindFuncionario(benchmark::State& state) {
  for (auto _ : state) {
    // A new record each round, so no value from the round before is left in it; building and
    // destroying it is part of the measured time.
    Funcionario f;
    auto st = api::json::Bind(kBody, f);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody.size()));
}
BENCHMARK(BM_BindFuncionario);

void BM_WriteFuncionario(benchmark::State& state) {
  const Funcionario f = Employee(1);
  std::string out;
  for (auto _ : state) {
    // Emptying keeps the string's capacity, so later rounds measure writing and not the growth of
    // the buffer.
    out.clear();
    auto st = api::json::WriteEnvelope(out, "Funcionario", f);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteFuncionario);

// A list's text as its answer makes it: one record at a time, reserved at the previous size.
void BM_WriteList1000(benchmark::State& state) {
  std::vector<Funcionario> rows;
  for (uint64_t id = 1; id <= 1000; ++id) rows.push_back(Employee(id));
  size_t size = 0;
  for (auto _ : state) {
    // The first round passes 0, as no size is known yet; after a text of 400000 bytes the next one
    // passes 450000.
    api::json::ListEnvelope list("Funcionarios", size + size / 8);
    for (const Funcionario& f : rows) list.Add(f);
    auto text = std::move(list).Finish();
    size = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  // The rows are the same in each round, so the last size times the rounds is the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteList1000);

}  // namespace
