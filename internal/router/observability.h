// What the admin listener answers for this service: readiness is a database round trip through
// the pool, bounded in time; the metrics add the pool's, password hashing's and the process's
// figures to the engine's request counts; /docs is the API reference page built into the binary.
#pragma once

#include <vector>

#include "internal/http/admin_server.h"
#include "internal/metrics/metrics.h"

namespace api::router {

http::AdminRoutes AdminRoutes();

// Adds the service's metric families; they stay while the registrations are kept.
std::vector<metrics::Registration> AddServiceMetrics();

}  // namespace api::router
