// The HTTP/1.1 server: accepts connections on all interfaces, reads one request at a time per
// connection, runs routed chains on a pool of blocking-work threads and everything else on the
// I/O threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"
#include "internal/http/engine_core.h"

namespace api::http {

// Serves until listening or serving fails; `address` names the listen address in failures.
Status Serve(const EngineCore& core, std::string_view address, uint16_t port);

}  // namespace api::http
