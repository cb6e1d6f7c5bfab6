// The two members every chain starts with.
#pragma once

#include "internal/common/task.h"
#include "internal/http/context.h"

namespace api::http {

// Notes when the rest of the chain started and ended; the engine writes the access line from
// that once the answer has gone out.
Task<void> RequestLogger(Context& c);

// Catches a fault escaping the rest of the chain: reports it on standard error (the request
// head too in debug mode), answers 500 with no body unless something was written, and ends the
// chain. Serving goes on.
Task<void> Recovery(Context& c);

}  // namespace api::http
