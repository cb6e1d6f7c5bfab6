/*
 * Holds the two shapes of a condominium, the registration body and the stored row, and describes
 * each to the record layer. Each Describe specialisation pairs an outside name with a pointer to
 * the struct's member, so the names can differ from the C++ ones.
 */
#pragma once

#include <cstdint>
#include <string>

#include "internal/record/record.h"

namespace api::models {

// Body of a condominium registration: the condominium and its address side by side.
struct CondominioInput {
  std::string Nome;
  uint64_t QuantidadeImoveis = 0;
  std::string Aminidades;
  double Taxa = 0;
  uint64_t AnoConstrucao = 0;
  std::string Status;
  // From here on the address, which a Condominio does not hold itself: it has IdEndereco in its
  // place.
  std::string Rua;
  uint64_t Numero = 0;
  std::string Cidade;
  std::string Estado;
  std::string Cep;
};

// One row of Condominios.
struct Condominio {
  uint64_t ID = 0;
  std::string Nome;
  uint64_t QuantidadeImoveis = 0;
  std::string Aminidades;
  double Taxa = 0;
  uint64_t AnoConstrucao = 0;
  std::string Status;
  uint64_t IdEndereco = 0;
  // The body has no counterpart for the id, IdEndereco or the two timestamps.
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

}  // namespace api::models

namespace api {

template <>
struct Describe<models::CondominioInput> {
  using R = models::CondominioInput;
  static constexpr std::string_view kName = "CondominioInput";
  // The array's size follows from the entries. A member added to the struct is not described until
  // it has an entry here.
  static constexpr std::array kFields = {
      Field<R>{"nome", &R::Nome},
      Field<R>{"quantidade_imoveis", &R::QuantidadeImoveis},
      Field<R>{"aminidades", &R::Aminidades},
      Field<R>{"taxa", &R::Taxa},
      Field<R>{"ano_construcao", &R::AnoConstrucao},
      Field<R>{"status", &R::Status},
      Field<R>{"rua", &R::Rua},
      Field<R>{"numero", &R::Numero},
      Field<R>{"cidade", &R::Cidade},
      Field<R>{"estado", &R::Estado},
      Field<R>{"cep", &R::Cep},
  };
};

template <>
struct Describe<models::Condominio> {
  using R = models::Condominio;
  static constexpr std::string_view kName = "Condominio";
  // Each name is bound to its member by pointer, so reordering the struct's members does not
  // change the pairs.
  static constexpr std::array kFields = {
      Field<R>{"id", &R::ID},
      Field<R>{"nome", &R::Nome},
      Field<R>{"quantidade_imoveis", &R::QuantidadeImoveis},
      Field<R>{"aminidades", &R::Aminidades},
      Field<R>{"taxa", &R::Taxa},
      Field<R>{"ano_construcao", &R::AnoConstrucao},
      Field<R>{"status", &R::Status},
      Field<R>{"id_endereco", &R::IdEndereco},
      Field<R>{"created_at", &R::CreatedAt},
      Field<R>{"updated_at", &R::UpdatedAt},
  };
};

}  // namespace api
