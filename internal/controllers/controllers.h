// The service's HTTP handlers, one per route.
#pragma once

#include "internal/common/task.h"
#include "internal/http/context.h"

namespace api::controllers {

// Like the other handlers, a coroutine that keeps only a reference to c, so the context must live
// until the task has finished.
Task<void> Login(http::Context& c);
Task<void> CadastrarFuncionario(http::Context& c);
Task<void> BuscarTodosFuncionarios(http::Context& c);
// The one handler here that needs both a body and an id parameter.
Task<void> AtualizarFuncionario(http::Context& c);
Task<void> CadastrarCondominio(http::Context& c);
Task<void> ListarTodosCondominios(http::Context& c);
Task<void> CadastrarCliente(http::Context& c);
Task<void> ListarTodosClientes(http::Context& c);
Task<void> CadastrarImovel(http::Context& c);
Task<void> ListarTodosImoveis(http::Context& c);
Task<void> BuscarImovelPorID(http::Context& c);

}  // namespace api::controllers
