// Which roles may use which route: the access policy, read from one line of text,
//
//   POST /Login=public;GET /imovel/listar=public;GET /cliente/listar=funcionario;*=funcionario
//
// entries separated by ";", each a method and a route pattern as registered (or "*" for every
// route no entry names), "=", then "public" (no token needed) or roles separated by ",".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace api::auth {

inline constexpr std::string_view kEmployee = "funcionario";
inline constexpr std::string_view kClient = "cliente";

struct Rule {
  bool open = false;               // no token needed
  std::vector<std::string> roles;  // otherwise: a token of one of these
  bool Allows(std::string_view role) const;
};

class Policy {
 public:
  // Fails, naming the entry, on an entry without "=", a role other than public, funcionario
  // and cliente, or a route named twice. Without a "*" entry, other routes are for employees.
  static Result<Policy> Parse(std::string_view text);

  const Rule& For(std::string_view method, std::string_view route) const;

 private:
  std::map<std::string, Rule, std::less<>> rules_;  // by "METHOD /pattern"
  Rule fallback_{.open = false, .roles = {std::string(kEmployee)}};
};

}  // namespace api::auth
