// A member of a middleware chain or a route's handler. Members run in order; a middleware may
// run the rest of the chain inside it with Context::Next() or end it with Context::Abort().
#pragma once

#include <functional>
#include <vector>

#include "internal/http/context.h"

namespace api::http {

using Handler = std::function<void(Context&)>;
using Chain = std::vector<Handler>;

}  // namespace api::http
