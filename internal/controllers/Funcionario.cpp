#include "internal/controllers/controllers.h"
#include "internal/controllers/handler.h"
#include "internal/models/funcionario.h"
#include "internal/password/password.h"
#include "internal/repository/funcionario.h"

namespace api::controllers {
namespace {

// Replaces the password given in the body by its kept value; answers 500 when hashing fails.
bool KeepPassword(http::Context& c, models::Funcionario& f) {
  auto kept = password::GerarHashSenha(f.Password);
  if (!kept) {
    AnswerMessage(c, 500, kept.error().text);
    return false;
  }
  f.Password = std::move(*kept);
  return true;
}

}  // namespace

void CadastrarFuncionario(http::Context& c) {
  models::Funcionario f;
  if (!BindBody(c, f) || !KeepPassword(c, f)) return;
  auto db = Connect(c);
  if (!db) return;
  auto saved = repository::NovoRepositorioFuncionario(*db).CadastrarFuncionario(f);
  if (!saved) return AnswerMessage(c, 500, saved.error().text);
  Answer(c, 200, "Funcionario", *saved);
}

void BuscarTodosFuncionarios(http::Context& c) {
  auto db = Connect(c);
  if (!db) return;
  auto list = repository::NovoRepositorioFuncionario(*db).ListarTodosFuncionarios();
  if (!list) return AnswerMessage(c, 500, list.error().text);
  Answer(c, 200, "Funcionarios", *list);
}

void AtualizarFuncionario(http::Context& c) {
  models::Funcionario f;
  if (!BindBody(c, f)) return;  // the body is looked at before the id
  auto id = IdParam(c, "Identificador de Funcionário inválido");
  if (!id) return;
  f.ID = *id;
  if (!KeepPassword(c, f)) return;

  auto db = Connect(c);
  if (!db) return;
  auto st = repository::NovoRepositorioFuncionario(*db).AtualizarFuncionario(f);
  if (!st) return AnswerMessage(c, 500, st.error().text);
  Answer(c, 200, "mensagem", std::string_view("Dados atualizados com sucesso"));
}

}  // namespace api::controllers
