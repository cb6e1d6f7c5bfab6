/*
 * Holds a login's CPF and password and describes both as record fields, so that generic code finds
 * them under the names cpf and password.
 */
#pragma once

#include <string>

#include "internal/record/record.h"

namespace api::controllers {

// Body of POST /Login.
struct LoginInput {
  std::string Cpf;
  std::string Password;
};

}  // namespace api::controllers

namespace api {

template <>
struct Describe<controllers::LoginInput> {
  using R = controllers::LoginInput;
  static constexpr std::string_view kName = "LoginInput";
  static constexpr std::array kFields = {
      Field<R>{"cpf", &R::Cpf},
      Field<R>{"password", &R::Password, true},
  };
};

}  // namespace api
