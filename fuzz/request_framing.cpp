// The request head and body framing, fed raw bytes as a connection would deliver them: the
// first input byte sets the size of the pieces (1 to 64 bytes), the rest is the stream. Each
// piece is parsed the way the server does: the head first, then its framing checks, then the
// body with the checks of unparsed chunk lines and trailer between reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/require.h"
#include "internal/http/request_parser.h"

namespace {

namespace bhttp = boost::beast::http;
using api::http::ParseBuffered;
using api::http::RequestParser;

constexpr uint64_t kBodyLimit = 4096;

size_t FieldCount(const RequestParser::Message& message) {
  size_t n = 0;
  for (auto it = message.begin(); it != message.end(); ++it) ++n;
  return n;
}

void Append(boost::beast::flat_buffer& buffer, std::string_view piece) {
  auto space = buffer.prepare(piece.size());
  std::memcpy(space.data(), piece.data(), piece.size());
  buffer.commit(piece.size());
}

// One request from `stream`, piece by piece; stops at the first complaint or when the request is
// complete.
void ReadOne(std::string_view stream, size_t piece_size) {
  RequestParser parser(kBodyLimit);
  boost::beast::flat_buffer buffer;
  bool head_done = false;
  bool skipped_empty_line = false;
  size_t head_fields = 0;
  while (!stream.empty()) {
    const std::string_view piece = stream.substr(0, piece_size);
    stream.remove_prefix(piece.size());
    Append(buffer, piece);
    if (!head_done) {
      const auto bytes = buffer.cdata();
      const std::string_view start(static_cast<const char*>(bytes.data()), bytes.size());
      if (!skipped_empty_line && start.size() >= 2) {
        if (start.starts_with("\r\n")) buffer.consume(2);
        skipped_empty_line = true;
      }
      if (!skipped_empty_line) continue;
      RequestParser::ErrorCode ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec == bhttp::error::need_more) continue;
      if (ec) return;
      if (!parser.is_header_done()) continue;
      head_done = true;
      head_fields = FieldCount(parser.get());
      const auto framing = parser.CheckHeadFraming();
      if (framing.refusal) return;
      if (parser.chunked()) {
        Require(parser.get().find(bhttp::field::content_length) == parser.get().end(),
                "a chunked request taken has no Content-Length");
      }
    }
    const api::http::ParseProgress progress = ParseBuffered(parser, buffer);
    if (progress.error || progress.refusal) return;
    if (!progress.done) {
      Require(buffer.size() <= RequestParser::kHeadLimit || !parser.chunked(),
              "unparsed chunk lines stay within the head's limit");
      continue;
    }
    Require(parser.get().body().size() <= kBodyLimit, "a body stays within its limit");
    Require(FieldCount(parser.get()) == head_fields, "no trailer field becomes a header");
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece_size = 1 + data[0] % 64;
  ReadOne(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece_size);
  return 0;
}
