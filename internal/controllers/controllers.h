// The service's HTTP handlers, one per route.
#pragma once

#include "internal/http/context.h"

namespace api::controllers {

void Login(http::Context& c);
void CadastrarFuncionario(http::Context& c);
void BuscarTodosFuncionarios(http::Context& c);
void AtualizarFuncionario(http::Context& c);
void CadastrarCondominio(http::Context& c);
void ListarTodosCondominios(http::Context& c);
void CadastrarCliente(http::Context& c);
void ListarTodosClientes(http::Context& c);
void CadastrarImovel(http::Context& c);
void ListarTodosImoveis(http::Context& c);
void BuscarImovelPorID(http::Context& c);

}  // namespace api::controllers
