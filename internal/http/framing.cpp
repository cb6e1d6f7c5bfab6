/*
 * Judges a request's framing without keeping state: CheckFraming looks at the fields of the head,
 * CheckChunkLines at chunk bytes still waiting, and both hand a refusal back as a value.
 */
#include "internal/http/framing.h"

#include "internal/common/text.h"
#include "internal/http/header_name.h"

namespace api::http {
namespace {

Refusal BadFraming(std::string text) { return Refusal{400, std::move(text)}; }

}  // namespace

FramingVerdict CheckFraming(int version, std::span<const std::string_view> transfer_encodings,
                            bool has_content_length) {
  if (transfer_encodings.empty()) return {};
  if (has_content_length) {
    return {BadFraming("Transfer-Encoding and Content-Length together"), true};
  }
  if (transfer_encodings.size() > 1 ||
      !EqualsIgnoreCase(Trim(transfer_encodings.front()), "chunked")) {
    return {BadFraming("unsupported Transfer-Encoding (only \"chunked\" is accepted)"), true};
  }
  // Versions are written as 10 and 11, so 10 < 11 closes and 11 does not.
  return {std::nullopt, version < 11};
}

std::optional<Refusal> CheckChunkLines(std::string_view unparsed, size_t limit) {
  for (size_t at = unparsed.find('\n'); at != std::string_view::npos;
       at = unparsed.find('\n', at + 1)) {
    if (at == 0 || unparsed[at - 1] != '\r') {
      return BadFraming("a chunk line or trailer line ends without CR LF");
    }
  }
  // Checked after the loop, so a bare LF in an oversized input gives 400, not 431.
  if (unparsed.size() > limit) return Refusal{431, "the chunk lines or the trailer are too large"};
  return std::nullopt;
}

}  // namespace api::http
