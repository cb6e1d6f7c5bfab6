// The HTTP/1.1 server: accepts connections on LISTEN_ADDRESS (default all interfaces) and reads
// one request at a time per connection. A route whose handler may block runs on a bounded pool
// of blocking-work threads, a coroutine route on its connection's I/O thread, a bounded number
// at once; a request that waits too long for either, or finds the line full, is answered 503.
// At most MAX_CONNECTIONS connections are open, and answers not yet taken by their clients hold
// at most MAX_PENDING_ANSWER_BYTES (past it routed requests are answered 503 too). Its parts, all
// private to the engine: session.h (one connection), server_internal.h (the rest).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"
#include "internal/http/dispatcher.h"

namespace api::http {

// The I/O threads (event loops) the server runs: one per core.
unsigned IoThreads();

// Serves until listening fails, or until SIGTERM or SIGINT: then it stops accepting, closes idle
// connections, lets requests in flight finish within SHUTDOWN_GRACE_MS and returns Ok. When the
// grace period (or a second signal) cuts that short while handlers still run, it ends the
// process with std::quick_exit(0) instead of returning. `address` names the listen address in
// failures.
Status Serve(const Dispatcher& dispatcher, std::string_view address, uint16_t port);

}  // namespace api::http
