// Checks of a request's message framing that the HTTP parser leaves to us: which transfer codings
// are taken, and what may wait unparsed between the chunks of a chunked body.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace api::http {

// An answer the engine gives by itself before closing the connection.
struct Refusal {
  int status = 400;
  std::string text;
};

struct FramingVerdict {
  std::optional<Refusal> refusal;
  bool close_after = false;  // the connection ends after this request's answer
};

// `transfer_encodings` holds the value of every Transfer-Encoding field of the head, in order.
// The only coding taken is one "chunked" (any letter case, spaces around it allowed); any other
// list, one with more members, or a Transfer-Encoding beside a Content-Length is refused, since
// a body framed otherwise than we read it would run as the next request. An HTTP/1.0 request
// with a Transfer-Encoding is answered, then its connection ends.
FramingVerdict CheckFraming(int version, std::span<const std::string_view> transfer_encodings,
                            bool has_content_length);

// `unparsed`: the bytes of a chunked body that wait for the end of a chunk line or of the
// trailer. Each line must end in CR LF (a bare LF is refused at once rather than waited on),
// and together they may not exceed `limit` bytes.
std::optional<Refusal> CheckChunkLines(std::string_view unparsed, size_t limit);

}  // namespace api::http
