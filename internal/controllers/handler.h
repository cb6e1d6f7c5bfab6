// Pieces every handler shares: binding the body, the id path parameter, opening the database
// handle, and answering with a one-member JSON object. Each helper that fails has already
// answered; the handler just returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/error.h"
#include "internal/common/task.h"
#include "internal/database/database.h"
#include "internal/http/context.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace api::controllers {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Answers `status` with {"member": value}. A value that cannot be written goes out as an empty
// body with the JSON content type, and the writer's text is attached to the request.
template <class T>
void Answer(http::Context& c, int status, std::string_view member, const T& value) {
  std::string body;
  if (auto st = json::WriteEnvelope(body, member, value); !st) {
    c.Respond(status, kJsonContentType, std::string());
    c.AttachError(std::move(st.error().text));
    return;
  }
  c.Respond(status, kJsonContentType, std::move(body));
}

inline void AnswerMessage(http::Context& c, int status, std::string_view text) {
  Answer(c, status, "message", text);
}

// Binds the request body into `rec`; on failure answers 400 with the binding text.
template <Described R>
bool BindBody(http::Context& c, R& rec) {
  if (auto st = json::Bind(c.Body(), rec); !st) {
    AnswerMessage(c, 400, st.error().text);
    return false;
  }
  return true;
}

// The unsigned decimal 64-bit reading of an id: digits only, leading zeros allowed.
// Fails with a text naming the parse, the quoted input and "invalid syntax" or
// "value out of range".
Result<uint64_t> ParseId(std::string_view text);

// The `id` path parameter: empty or a single space answers 400 with `invalid_text`; a value that
// does not parse answers 500 with the parser's text.
std::optional<uint64_t> IdParam(http::Context& c, std::string_view invalid_text);

// Opens the request's database handle; on failure answers 500 with the connection text.
Task<std::optional<database::Handle>> Connect(http::Context& c);

// Answers the failure of password work: 503 busy when its line was full, else 500 with its text.
void AnswerPasswordFailure(http::Context& c, const Error& failure);

}  // namespace api::controllers
