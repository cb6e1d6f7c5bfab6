/*
 * Checks a login by CPF and password against the employees first and the clients second.
 * LoginAttempt::Admit comes before any database or password work, so a throttled login costs
 * neither. The record found goes to AnswerIfMatches, which checks the password, reports the
 * outcome to the attempt and answers, with a token when one is issued. A CPF found among the
 * employees is never looked up among the clients, even when the password is wrong.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "internal/controllers/LoginInput.h"
#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/controllers/login_throttle.h"
#include "internal/controllers/login_token.h"
#include "internal/password/password.h"
#include "internal/repository/cliente.h"
#include "internal/repository/funcionario.h"

namespace api::controllers {
namespace {

constexpr std::string_view kInvalidCredentials = "Credenciais Inválidas";
constexpr std::string_view kThrottled = "too many failed logins; try again later";

// 429 with the whole seconds, rounded up, until the limit lets the login try again.
void AnswerThrottled(http::Context& c, std::chrono::milliseconds retry_after) {
  // 1001 ms gives 2 seconds; a wait of zero still gives 1, so the header never invites an
  // immediate retry.
  const auto seconds =
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(retry_after).count());
  c.SetHeader("Retry-After", std::to_string(seconds));
  AnswerMessage(c, 429, kThrottled);
}

// A lookup that finds no row gives the all-zero record; any field that differs means found.
template <Described R>
bool IsAllZero(const R& rec) {
  // Walks the described fields, each read through its pointer as the type its kind stands for; the
  // first nonzero one settles it.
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

// {"sucesso": who}, and with access control on, the token after it: {"sucesso":...,"token":"..."}.
template <class R>
void AnswerSuccess(http::Context& c, std::string_view role, const R& who) {
  const std::optional<std::string> token = TokenFor(role, who.ID);
  if (!token) return AnswerEnvelope(c, 200, "sucesso", who);
  std::string body;
  if (Status written = json::WriteEnvelope(body, "sucesso", who); !written) {
    return AnswerJson(c, 200, std::unexpected(std::move(written.error())));
  }
  // The envelope is reopened to take a second member: {"sucesso":{...}} loses its last brace, then
  // gets ,"token":"..." and a new one.
  body.pop_back();  // the closing brace
  json::Writer w(body);
  w.Raw(",\"token\":");
  w.String(*token);
  w.Raw("}");
  AnswerJson(c, 200, std::move(body));
}

// The references stay valid across the password check because Login awaits this task while its own
// frame holds the records and the attempt.
template <class R>
Task<void> AnswerIfMatches(http::Context& c, const LoginInput& in, const std::string& kept,
                           std::string_view role, const R& who, LoginAttempt& attempt) {
  auto matches = co_await password::Check(in.Password, kept);
  // A check that could not be made returns before either End call, so it is reported neither as a
  // success nor as wrong credentials.
  if (!matches) co_return AnswerPasswordFailure(c, matches.error());
  if (*matches) {
    attempt.End(LoginEnd::kSucceeded);
    co_return AnswerSuccess(c, role, who);
  }
  attempt.End(LoginEnd::kWrongCredentials);
  AnswerMessage(c, 500, kInvalidCredentials);
}

}  // namespace

Task<void> Login(http::Context& c) {
  LoginInput in;
  if (!BindBody(c, in)) co_return;
  std::chrono::milliseconds retry_after{0};
  std::optional<LoginAttempt> attempt = LoginAttempt::Admit(in.Cpf, c.ClientAddress(), retry_after);
  if (!attempt) co_return AnswerThrottled(c, retry_after);
  auto db = co_await Connect(c);
  if (!db) co_return;

  auto funcionario = co_await repository::NovoRepositorioFuncionario(*db).BuscarPorCPF(in.Cpf);
  if (!funcionario) co_return AnswerMessage(c, 400, funcionario.error().text);
  if (!IsAllZero(*funcionario)) {
    db->Close();  // a session of its own (pool size 0) is not kept through the password check
    co_return co_await AnswerIfMatches(c, in, funcionario->Password, "funcionario", *funcionario,
                                       *attempt);
  }

  auto cliente = co_await repository::NovoRepositorioCliente(*db).BuscarPorCPF(in.Cpf);
  if (!cliente) co_return AnswerMessage(c, 400, cliente.error().text);
  db->Close();
  co_await AnswerIfMatches(c, in, cliente->Senha, "cliente", *cliente, *attempt);
}

}  // namespace api::controllers
