// The HTTP/1.1 server: accepts connections on LISTEN_ADDRESS (default all interfaces), reads one request at a time per
// connection, runs routed chains on a bounded pool of blocking-work threads (a request that waits
// too long or finds the line full is answered 503) and everything else on the I/O threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"
#include "internal/http/engine_core.h"

namespace api::http {

// Serves until listening fails, or until SIGTERM or SIGINT: then it stops accepting, closes idle
// connections, lets requests in flight finish within SHUTDOWN_GRACE_MS and returns Ok. When the
// grace period (or a second signal) cuts that short while handlers still run, it ends the
// process with std::quick_exit(0) instead of returning. `address` names the listen address in
// failures.
Status Serve(const EngineCore& core, std::string_view address, uint16_t port);

}  // namespace api::http
