/*
 * Binds each path and method of the API to its controller, with the groups supplying the shared
 * path prefixes.
 */
#include "internal/router/routes.h"

#include "internal/controllers/controllers.h"

namespace api::router {

// Call it once the engine's middleware is in place: a route keeps the chain as it stood at its
// registration, so middleware added later would not cover it.
void initializeRoutes(http::Engine& engine) {
  engine.POST("/Login", API_HANDLER(api::controllers::Login));

  // The prefix goes before each path of the group, giving "/funcionario/cadastro" for the first.
  http::RouteGroup funcionario = engine.Group("/funcionario");
  funcionario.POST("/cadastro", API_HANDLER(api::controllers::CadastrarFuncionario));
  funcionario.GET("/todos", API_HANDLER(api::controllers::BuscarTodosFuncionarios));
  // Updates go by POST too; `:id` is a path parameter.
  funcionario.POST("/atualizar/:id", API_HANDLER(api::controllers::AtualizarFuncionario));

  http::RouteGroup condominio = engine.Group("/condominio");
  condominio.POST("/cadastrar", API_HANDLER(api::controllers::CadastrarCondominio));
  condominio.GET("/listar", API_HANDLER(api::controllers::ListarTodosCondominios));

  http::RouteGroup cliente = engine.Group("/cliente");
  cliente.POST("/cadastrar", API_HANDLER(api::controllers::CadastrarCliente));
  cliente.GET("/listar", API_HANDLER(api::controllers::ListarTodosClientes));

  http::RouteGroup imovel = engine.Group("/imovel");
  imovel.POST("/cadastrar", API_HANDLER(api::controllers::CadastrarImovel));
  imovel.GET("/listar", API_HANDLER(api::controllers::ListarTodosImoveis));
  imovel.GET("/buscar/:id", API_HANDLER(api::controllers::BuscarImovelPorID));
}

}  // namespace api::router
