#include "internal/controllers/LoginInput.h"
#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/password/password.h"
#include "internal/repository/cliente.h"
#include "internal/repository/funcionario.h"

namespace api::controllers {
namespace {

constexpr std::string_view kInvalidCredentials = "Credenciais Inválidas";

// A lookup that finds no row gives the all-zero record; any field that differs means found.
template <Described R>
bool IsAllZero(const R& rec) {
  for (const ConstFieldRef& f : FieldsOf(rec)) {
    switch (f.kind) {
      case Kind::kText:
        if (!static_cast<const std::string*>(f.ptr)->empty()) return false;
        break;
      case Kind::kUnsigned:
        if (*static_cast<const uint64_t*>(f.ptr) != 0) return false;
        break;
      case Kind::kSigned:
        if (*static_cast<const int64_t*>(f.ptr) != 0) return false;
        break;
      case Kind::kDouble:
        if (*static_cast<const double*>(f.ptr) != 0) return false;
        break;
      case Kind::kTime:
        if (!static_cast<const Timestamp*>(f.ptr)->IsZero()) return false;
        break;
    }
  }
  return true;
}

template <class R>
void AnswerIfMatches(http::Context& c, const LoginInput& in, const std::string& kept,
                     const R& who) {
  if (password::VerificarSenha(in.Password, kept)) return Answer(c, 200, "sucesso", who);
  AnswerMessage(c, 500, kInvalidCredentials);
}

}  // namespace

void Login(http::Context& c) {
  LoginInput in;
  if (!BindBody(c, in)) return;
  auto db = Connect(c);
  if (!db) return;

  auto funcionario = repository::NovoRepositorioFuncionario(*db).BuscarPorCPF(in.Cpf);
  if (!funcionario) return AnswerMessage(c, 400, funcionario.error().text);
  if (!IsAllZero(*funcionario)) return AnswerIfMatches(c, in, funcionario->Password, *funcionario);

  auto cliente = repository::NovoRepositorioCliente(*db).BuscarPorCPF(in.Cpf);
  if (!cliente) return AnswerMessage(c, 400, cliente.error().text);
  AnswerIfMatches(c, in, cliente->Senha, *cliente);
}

}  // namespace api::controllers
