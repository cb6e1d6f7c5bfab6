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
Task<void> AnswerIfMatches(http::Context& c, const LoginInput& in, const std::string& kept,
                           const R& who) {
  auto matches = co_await password::Check(in.Password, kept);
  if (!matches) co_return AnswerPasswordFailure(c, matches.error());
  if (*matches) co_return AnswerEnvelope(c, 200, "sucesso", who);
  AnswerMessage(c, 500, kInvalidCredentials);
}

}  // namespace

Task<void> Login(http::Context& c) {
  LoginInput in;
  if (!BindBody(c, in)) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;

  auto funcionario = co_await repository::NovoRepositorioFuncionario(*db).BuscarPorCPF(in.Cpf);
  if (!funcionario) co_return AnswerMessage(c, 400, funcionario.error().text);
  if (!IsAllZero(*funcionario)) {
    db->Close();  // a session of its own (pool size 0) is not kept through the password check
    co_return co_await AnswerIfMatches(c, in, funcionario->Password, *funcionario);
  }

  auto cliente = co_await repository::NovoRepositorioCliente(*db).BuscarPorCPF(in.Cpf);
  if (!cliente) co_return AnswerMessage(c, 400, cliente.error().text);
  db->Close();
  co_await AnswerIfMatches(c, in, cliente->Senha, *cliente);
}

}  // namespace api::controllers
