/*
 * Holds two plain records and gives each a Describe specialization, which ties field names to
 * members through pointers to members. The specializations are compile-time tables, so they hold
 * no record data and a record needs no setup before use. Numbers start at zero and texts empty. A
 * member added to a struct stays out of its description until kFields lists it too.
 */
#pragma once

#include <cstdint>
#include <string>

#include "internal/record/record.h"

namespace api::models {

// A property as registered, and the record its registration echoes.
struct Imovel {
  uint64_t ID = 0;
  std::string Tipo;
  uint64_t Preco = 0;
  uint64_t AreaTotal = 0;
  std::string Estado;  // the property's own state
  uint64_t NumQuartos = 0;
  uint64_t NumBanheiros = 0;
  uint64_t IdCondominio = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

// A property joined with its condominium and that condominium's address.
struct ImovelResponse {
  uint64_t ID = 0;
  std::string Tipo;
  uint64_t Preco = 0;
  uint64_t AreaTotal = 0;
  // Kept apart from Estado below, because the join brings in two states.
  std::string ImovelEstado;
  uint64_t NumQuartos = 0;
  uint64_t NumBanheiros = 0;
  std::string Nome;
  uint64_t QuantidadeImoveis = 0;
  std::string Aminidades;
  double Taxa = 0;
  uint64_t AnoConstrucao = 0;
  std::string Status;
  std::string Rua;
  uint64_t Numero = 0;
  std::string Cidade;
  std::string Estado;  // the address's state
  std::string Cep;
};

}  // namespace api::models

namespace api {

template <>
struct Describe<models::Imovel> {
  using R = models::Imovel;
  static constexpr std::string_view kName = "Imovel";
  // The array's length is deduced from the list, so adding a field takes one line; each entry must
  // be a Field<R>, or the deduction fails.
  static constexpr std::array kFields = {
      Field<R>{"id", &R::ID},
      Field<R>{"tipo", &R::Tipo},
      Field<R>{"preco", &R::Preco},
      Field<R>{"area_total", &R::AreaTotal},
      Field<R>{"estado", &R::Estado},
      Field<R>{"num_quartos", &R::NumQuartos},
      Field<R>{"num_banheiros", &R::NumBanheiros},
      Field<R>{"id_condominio", &R::IdCondominio},
      Field<R>{"created_at", &R::CreatedAt},
      Field<R>{"updated_at", &R::UpdatedAt},
  };
};

template <>
struct Describe<models::ImovelResponse> {
  using R = models::ImovelResponse;
  static constexpr std::string_view kName = "ImovelResponse";
  // The name "estado" means the address's state here but the property's own state in Imovel; the
  // property's is "imovel_estado" in this record. Swapping the two pointers would still compile,
  // as both members are strings.
  static constexpr std::array kFields = {
      Field<R>{"id", &R::ID},
      Field<R>{"tipo", &R::Tipo},
      Field<R>{"preco", &R::Preco},
      Field<R>{"area_total", &R::AreaTotal},
      Field<R>{"imovel_estado", &R::ImovelEstado},
      Field<R>{"num_quartos", &R::NumQuartos},
      Field<R>{"num_banheiros", &R::NumBanheiros},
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

}  // namespace api
