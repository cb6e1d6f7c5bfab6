// Answers the engine gives by itself before any route's chain runs: a head too large (431), a
// body too large (413), a malformed head (400), an unsupported expectation (417). They carry a
// JSON {"message": ...} body and, for a request from another origin, the same cross-origin
// headers as any other answer, so that a page can read why it was refused.
#pragma once

#include <string>
#include <string_view>

namespace api::http {

// What could be read of a refused request.
struct RefusedHead {
  std::string method;
  std::string target;
  std::string origin;  // the first Origin value; empty when none could be read
  std::string host;
  std::string request_id;  // the first X-Request-Id value
};

// Reads the request line and the Origin, Host and X-Request-Id headers from the raw bytes of a
// request head that the parser refused: as far as the bytes go, up to the empty line that ends the
// head. The bytes may start at the request line or, when the parser took that already, at a header
// line. Lines that do not read are skipped.
RefusedHead ScanHead(std::string_view raw);

// {"message":"<text>"}
std::string RefusalBody(std::string_view text);

}  // namespace api::http
