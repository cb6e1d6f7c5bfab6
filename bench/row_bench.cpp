// Row reading: the server's text form of one employee row (13 columns) into a Funcionario, and
// one column of each destination kind.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "internal/models/funcionario.h"
#include "internal/pg/columns.h"

namespace {

using api::Kind;
using api::models::Funcionario;
using api::pg::ColumnValue;
using api::pg::Dest;
namespace oid = api::pg::oid;

// Table order of Funcionarios: password before the timestamps, funcao last.
constexpr std::array<ColumnValue, 13> kEmployeeRow = {{
    {oid::kInt8, "id", false, "4711"},
    {oid::kText, "nome", false, "Maria da Concei\u00e7\u00e3o Ara\u00fajo"},
    {oid::kText, "cpf", false, "123.456.789-09"},
    {oid::kInt8, "numero_de_filhos", false, "2"},
    {oid::kText, "estado_civil", false, "casada"},
    {oid::kInt8, "renda", false, "8500"},
    {oid::kText, "data_pagamento", false, "05"},
    {oid::kFloat8, "carga_horaria", false, "40.5"},
    {oid::kInt8, "creci", false, "123456"},
    {oid::kText, "password", false, "$2b$10$abcdefghijklmnopqrstuuN6jXk1bJ0aS0QW3m0f8w4l8Yh2p9qCe"},
    {oid::kTimestamp, "created_at", false, "2024-03-01 12:30:15.123456"},
    {oid::kTimestamp, "updated_at", false, "2024-03-02 08:00:00"},
    {oid::kText, "funcao", false, "corretora"},
}};

// Position of creci in kEmployeeRow, counted from 0; it has to follow any change of the column
// order there.
constexpr size_t kCreciColumn = 8;

// Destination i takes column i of kEmployeeRow, so both lists must keep the same order, and each
// kind must match the type of the field it points to. The pointers lead into `f`, which has to
// outlive the array. Creci is the one field marked as able to take NULL.
std::array<Dest, 13> EmployeeDests(Funcionario& f) {
  return {{
      {Kind::kUnsigned, &f.ID},
      {Kind::kText, &f.Nome},
      {Kind::kText, &f.Cpf},
      {Kind::kUnsigned, &f.NumeroFilhos},
      {Kind::kText, &f.EstadoCivil},
      {Kind::kUnsigned, &f.Renda},
      {Kind::kText, &f.DataPagamento},
      {Kind::kDouble, &f.CargaHoraria},
      {Kind::kSigned, &f.Creci, /*nullable=*/true},
      {Kind::kText, &f.Password},
      {Kind::kTime, &f.CreatedAt},
      {Kind::kTime, &f.UpdatedAt},
      {Kind::kText, &f.Funcao},
  }};
}

// Argument 1 reads a row whose creci is NULL.
void BM_ReadFuncionarioRow(benchmark::State& state) {
  // A copy, because the table is constexpr and the NULL case changes one flag; the text "123456"
  // stays in the column beside it.
  auto row = kEmployeeRow;
  if (state.range(0) == 1) row[kCreciColumn].null = true;
  for (auto _ : state) {
    Funcionario f;
    // Built again each round since the record is new, so its small cost is in the measured time
    // too.
    const auto dests = EmployeeDests(f);
    auto st = api::pg::ReadColumns(row, dests);
    // A failed read marks the whole run as an error, so no time is reported for a row that was not
    // read.
    if (!st) state.SkipWithError(st.error().text.c_str());
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ReadFuncionarioRow)->ArgName("null_creci")->Arg(0)->Arg(1);

// `kind` has to suit the column's type: it also picks the variable BM_ReadColumn reads into.
struct KindCase {
  const char* label;
  ColumnValue column;
  Kind kind;
};

// The position here is the benchmark's argument: 0 reads text, 4 a time.
constexpr std::array<KindCase, 5> kKindCases = {{
    {"text", {oid::kText, "nome", false, "Residencial Jardim das Palmeiras"}, Kind::kText},
    {"unsigned", {oid::kInt8, "preco", false, "1250000"}, Kind::kUnsigned},
    {"signed", {oid::kInt8, "creci", false, "-123456"}, Kind::kSigned},
    {"double", {oid::kFloat8, "taxa", false, "450.75"}, Kind::kDouble},
    {"time", {oid::kTimestamp, "created_at", false, "2024-03-01 12:30:15.123456"}, Kind::kTime},
}};

void BM_ReadColumn(benchmark::State& state) {
  const KindCase& c = kKindCases[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.label);
  std::string text;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double double_value = 0;
  api::Timestamp time_value;
  // Points at the one variable that fits the kind. A new Kind needs its own case below, or this
  // stays null.
  void* target = nullptr;
  switch (c.kind) {
    case Kind::kText: target = &text; break;
    case Kind::kUnsigned: target = &unsigned_value; break;
    case Kind::kSigned: target = &signed_value; break;
    case Kind::kDouble: target = &double_value; break;
    case Kind::kTime: target = &time_value; break;
  }
  const Dest dest{c.kind, target};
  for (auto _ : state) {
    auto st = api::pg::ReadColumn(0, c.column, dest);
    if (!st) state.SkipWithError(st.error().text.c_str());
    // Showing the pointer to the compiler and then clobbering memory makes it treat the value
    // behind it as used, so the write cannot be dropped.
    benchmark::DoNotOptimize(target);
    benchmark::ClobberMemory();
  }
}
// DenseRange includes both ends, hence the - 1: five cases give arguments 0 to 4.
BENCHMARK(BM_ReadColumn)->DenseRange(0, kKindCases.size() - 1);

}  // namespace
