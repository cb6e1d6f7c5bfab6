// Temporary: handlers answer 500 until their entity lands.
#include "internal/controllers/controllers.h"

namespace api::controllers {
namespace {
// Reads nothing from the request, so the answer is the same whatever the method, parameters or
// body.
void NotImplemented(http::Context& c) {
  c.Respond(500, "application/json; charset=utf-8", R"({"message":"not implemented"})");
}
}  // namespace

// Each handler forwards separately, so one can be implemented without touching the rest. Its line
// here must go when a real definition is added elsewhere, since two definitions of one function do
// not link.
void Login(http::Context& c) { NotImplemented(c); }
void CadastrarFuncionario(http::Context& c) { NotImplemented(c); }
void BuscarTodosFuncionarios(http::Context& c) { NotImplemented(c); }
void AtualizarFuncionario(http::Context& c) { NotImplemented(c); }
void CadastrarCondominio(http::Context& c) { NotImplemented(c); }
void ListarTodosCondominios(http::Context& c) { NotImplemented(c); }
void CadastrarCliente(http::Context& c) { NotImplemented(c); }
void ListarTodosClientes(http::Context& c) { NotImplemented(c); }
void CadastrarImovel(http::Context& c) { NotImplemented(c); }
void ListarTodosImoveis(http::Context& c) { NotImplemented(c); }
void BuscarImovelPorID(http::Context& c) { NotImplemented(c); }

}  // namespace api::controllers
