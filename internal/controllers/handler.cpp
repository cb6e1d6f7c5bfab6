/*
 * Turns failures into answers on behalf of the handlers: a helper that yields nullopt has already
 * responded, so its caller must not respond again. The message answers end in AnswerJson, which
 * sends the body or replaces it with a 500. ParseId alone answers nothing and returns its error
 * for the caller to use.
 */
#include "internal/controllers/handler.h"

#include <limits>

#include "internal/common/quote.h"
#include "internal/http/busy.h"

namespace api::controllers {

void AnswerJson(http::Context& c, int status, Result<std::string> body) {
  if (body) return c.Respond(status, kJsonContentType, std::move(*body));
  // A value JSON cannot carry (NaN, an infinity, a year past 9999) is the service's failure,
  // whatever the answer would have been.
  std::string failure;
  // When even the error text cannot be written, the 500 goes out with an empty body.
  if (!json::WriteEnvelope(failure, "message", std::string_view(body.error().text))) failure.clear();
  c.Respond(500, kJsonContentType, std::move(failure));
  // Moved last, because the envelope above reads this text.
  c.AttachError(std::move(body.error().text));
}

Result<uint64_t> ParseId(std::string_view text) {
  const auto failure = [&](std::string_view reason) {
    return Fail(ErrorKind::kBadInput,
                "parsing unsigned integer " + Quote(text) + ": " + std::string(reason));
  };
  if (text.empty()) return failure("invalid syntax");
  uint64_t value = 0;
  bool overflow = false;
  for (char ch : text) {
    // The scan goes on after an overflow, so a later non-digit still gives "invalid syntax".
    if (ch < '0' || ch > '9') return failure("invalid syntax");
    const auto digit = static_cast<uint64_t>(ch - '0');
    // Tested before multiplying: after 1844674407370955161 a digit 5 still fits and a 6 does not.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return failure("value out of range");
  return value;
}

std::optional<uint64_t> IdParam(http::Context& c, std::string_view invalid_text) {
  const std::string_view raw = c.Param("id");
  if (raw.empty() || raw == " ") {
    AnswerMessage(c, 400, invalid_text);
    return std::nullopt;
  }
  auto id = ParseId(raw);
  if (!id) {
    AnswerMessage(c, 500, id.error().text);
    return std::nullopt;
  }
  return *id;
}

Task<std::optional<database::Handle>> Connect(http::Context& c) {
  auto handle = co_await database::ConnectDB();
  if (!handle) {
    AnswerMessage(c, 500, handle.error().text);
    co_return std::nullopt;
  }
  co_return std::move(*handle);
}

void AnswerPasswordFailure(http::Context& c, const Error& failure) {
  if (failure.kind == ErrorKind::kBusy) return http::RespondBusy(c);
  AnswerMessage(c, 500, failure.text);
}

}  // namespace api::controllers
