#pragma once

#include <cstdint>
#include <string>

#include "internal/record/record.h"

namespace api::models {

struct Cliente {
  uint64_t ID = 0;
  std::string Cpf;
  std::string Nome;
  uint64_t NumeroFilhos = 0;
  std::string EstadoCivil;
  uint64_t Renda = 0;
  std::string Senha;  // password in, kept value towards the database; never written out
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

}  // namespace api::models

namespace api {

template <>
struct Describe<models::Cliente> {
  using R = models::Cliente;
  static constexpr std::string_view kName = "Cliente";
  static constexpr std::array kFields = {
      Field<R>{"id", &R::ID},
      Field<R>{"cpf", &R::Cpf},
      Field<R>{"nome", &R::Nome},
      Field<R>{"numero_de_filhos", &R::NumeroFilhos},
      Field<R>{"estado_civil", &R::EstadoCivil},
      Field<R>{"renda", &R::Renda},
      Field<R>{.member = "senha", .ptr = &R::Senha, .input_only = true, .secret = true},
      Field<R>{"created_at", &R::CreatedAt},
      Field<R>{"updated_at", &R::UpdatedAt},
  };
};

// The kept password's column is never quoted in a failure to read a row.
inline const bool kClienteSecretsNoted = NoteSecrets<models::Cliente>();

}  // namespace api
