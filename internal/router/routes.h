// The service's route table.
#pragma once

#include "internal/http/engine.h"

namespace api::router {

// Registers the eleven routes, "/Login" first and then the groups "/funcionario",
// "/condominio", "/cliente" and "/imovel".
void initializeRoutes(http::Engine& engine);

}  // namespace api::router
