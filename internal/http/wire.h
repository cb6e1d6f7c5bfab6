// The bytes of an answer on the connection.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "internal/http/request_context.h"

namespace api::http {

struct WireOptions {
  int version = 11;           // the request's HTTP version
  bool keep_alive = true;     // the connection stays open after this answer
  bool head_request = false;  // the body is counted but not sent
  bool chunked = false;       // the body follows in chunks: no Content-Length
};

// Status line, the answer's headers, then Content-Length (not for 1xx, 204, 304; for chunked
// bodies Transfer-Encoding instead), Date and
// Connection when needed, then the body. Statuses outside 100..999 go out as 500.
std::string SerializeAnswer(const Answer& answer, const WireOptions& options);

// SerializeAnswer in two parts, so that the body goes out from where the handler wrote it: the
// head, and whether the body follows it.
std::string SerializeHead(const Answer& answer, const WireOptions& options);
bool BodyFollows(const Answer& answer, const WireOptions& options);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::time_t t);

}  // namespace api::http
