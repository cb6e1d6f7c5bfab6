#include "internal/router/router.h"

#include "internal/cors/cors.h"
#include "internal/http/engine.h"
#include "internal/router/observability.h"
#include "internal/router/routes.h"

namespace api::router {
namespace {

// The service lets pages of every origin call it, with credentials, send and read the request id,
// ask for a list on a condition (If-None-Match) and read a list's tag and next page.
cors::Policy CrossOriginPolicy() {
  return cors::Policy{
      .allow_credentials = true,
      .allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"},
      .allow_headers = {"Origin", "Content-Type", "Accept", "Authorization", "X-Request-Id",
                        "If-None-Match"},
      .expose_headers = {"Content-Length", "X-Request-Id", "ETag", "Link"},
  };
}

}  // namespace

Status Initialize(http::Settings settings, std::optional<auth::Settings> access) {
  http::Engine engine(std::move(settings));
  // Before any route: each registration copies the chain as it stands. Access control comes
  // after the cross-origin middleware, which answers preflights and marks its refusals.
  engine.Use(cors::New(CrossOriginPolicy()));
  if (access) engine.Use(auth::New(std::move(*access)));
  initializeRoutes(engine);
  engine.Admin(AdminRoutes());
  const auto service_metrics = AddServiceMetrics();
  return engine.Run();
}

}  // namespace api::router
