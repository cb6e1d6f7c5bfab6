#pragma once

#include <cstdint>
#include <string>

#include "internal/record/record.h"

namespace api::models {

struct Funcionario {
  uint64_t ID = 0;
  std::string Nome;
  std::string Cpf;
  uint64_t NumeroFilhos = 0;
  std::string EstadoCivil;
  uint64_t Renda = 0;
  std::string DataPagamento;
  double CargaHoraria = 0;
  int64_t Creci = 0;  // 0 when the employee has no registration number
  std::string Funcao;
  std::string Password;  // password in, kept value towards the database; never written out
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

}  // namespace api::models

namespace api {

template <>
struct Describe<models::Funcionario> {
  using R = models::Funcionario;
  static constexpr std::string_view kName = "Funcionario";
  static constexpr std::array kFields = {
      Field<R>{"id", &R::ID},
      Field<R>{"nome", &R::Nome},
      Field<R>{"cpf", &R::Cpf},
      Field<R>{"numero_de_filhos", &R::NumeroFilhos},
      Field<R>{"estado_civil", &R::EstadoCivil},
      Field<R>{"renda", &R::Renda},
      Field<R>{"data_pagamento", &R::DataPagamento},
      Field<R>{"carga_horaria", &R::CargaHoraria},
      Field<R>{"creci", &R::Creci},
      Field<R>{"funcao", &R::Funcao},
      Field<R>{.member = "password", .ptr = &R::Password, .input_only = true, .secret = true},
      Field<R>{"created_at", &R::CreatedAt},
      Field<R>{"updated_at", &R::UpdatedAt},
  };
};

// The kept password's column is never quoted in a failure to read a row.
inline const bool kFuncionarioSecretsNoted = NoteSecrets<models::Funcionario>();

}  // namespace api
