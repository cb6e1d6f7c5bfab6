/*
 * Registers, lists and updates employees. Both writing handlers pass the password through
 * KeepPassword before they connect, so the repository gets the hashed value and no session is held
 * during hashing. KeepPassword changes the record in place, and its false means that the answer
 * has been given and the handler must just return.
 */
#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/controllers/list.h"
#include "internal/models/funcionario.h"
#include "internal/password/password.h"
#include "internal/repository/funcionario.h"

namespace api::controllers {
namespace {

// Replaces the password given in the body by its kept value; answers when hashing fails.
Task<bool> KeepPassword(http::Context& c, models::Funcionario& f) {
  auto kept = co_await password::Hash(f.Password);
  if (!kept) {
    AnswerPasswordFailure(c, kept.error());
    co_return false;
  }
  f.Password = std::move(*kept);
  co_return true;
}

}  // namespace

Task<void> CadastrarFuncionario(http::Context& c) {
  models::Funcionario f;
  // The short circuit matters: a body that did not bind is never hashed, and one request is not
  // answered twice.
  if (!BindBody(c, f) || !co_await KeepPassword(c, f)) co_return;
  auto db = co_await Connect(c);
  if (!db) co_return;
  auto saved = co_await repository::NovoRepositorioFuncionario(*db).CadastrarFuncionario(f);
  if (!saved) co_return AnswerMessage(c, 500, saved.error().text);
  AnswerEnvelope(c, 200, "Funcionario", *saved);
}

Task<void> BuscarTodosFuncionarios(http::Context& c) {
  co_await AnswerList<models::Funcionario>(
      c, "Funcionarios", repository::Lista::kFuncionarios, kPessoaFilters,
      [](database::Handle& db, const ListRequest& request, database::RowSink<models::Funcionario> rows) {
        auto rep = repository::NovoRepositorioFuncionario(db);
        if (request.Whole()) return rep.ListarTodosFuncionarios(std::move(rows));
        return rep.BuscarFuncionarios(FiltroPessoasDe(request), std::move(rows));
      });
}

Task<void> AtualizarFuncionario(http::Context& c) {
  models::Funcionario f;
  if (!BindBody(c, f)) co_return;  // the body is looked at before the id
  auto id = IdParam(c, "Identificador de Funcionário inválido");
  if (!id) co_return;
  // Set after binding, so the id from the route replaces whatever the record held.
  f.ID = *id;
  // Hashing comes after the checks of body and id, so a request that fails either costs no
  // password work.
  if (!co_await KeepPassword(c, f)) co_return;

  auto db = co_await Connect(c);
  if (!db) co_return;
  auto st = co_await repository::NovoRepositorioFuncionario(*db).AtualizarFuncionario(f);
  if (!st) co_return AnswerMessage(c, 500, st.error().text);
  AnswerEnvelope(c, 200, "mensagem", std::string_view("Dados atualizados com sucesso"));
}

}  // namespace api::controllers
