// The line an operator reads on standard error for an answer with a 5xx status: what failed,
// for which request. Clients get the same text in the answer; this keeps it in the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/request_context.h"

namespace api::http {

// Empty for a status below 500. Otherwise one line:
//   [api] [ERROR] 500 GET "/cliente/listar" id=<request id>: <cause>
// (without " id=..." for a request that has no id).
// The cause is the answer's {"message": ...} text when the body is that object, else the fault
// the panic recovery caught, else the request's error lines, else a note that none was given.
// Line breaks and other control characters in the cause are escaped, so it stays one line.
std::string FailureLine(const Request& request, const Answer& answer, std::string_view fault,
                        const std::vector<std::string>& errors);

// FailureLine's line on standard error, or as JSON (level error): the cause as the message, then
// status, method, path and request_id. Nothing for a status below 500.
void LogFailure(const Request& request, const Answer& answer, std::string_view fault,
                const std::vector<std::string>& errors);

}  // namespace api::http
