// What a handler and a middleware see of one request, and how they answer it.
// The engine implements it; nothing here depends on the HTTP library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/common/task.h"

namespace api::http {

class Context {
 public:
  virtual ~Context() = default;

  virtual std::string_view Method() const = 0;
  virtual std::string_view Path() const = 0;      // percent-decoded
  virtual std::string_view RawQuery() const = 0;  // after "?", as received; empty when none
  // Path parameter by name ("id"); empty text when the route has none.
  virtual std::string_view Param(std::string_view name) const = 0;
  // First value of a request header (case-insensitive name); empty when absent.
  virtual std::string_view Header(std::string_view name) const = 0;
  // The host the request names: the authority of an absolute-form target, else "Host".
  virtual std::string_view Host() const = 0;
  virtual std::string_view Body() const = 0;
  // The client's address as the access line shows it (forwarding headers of trusted proxies
  // heeded); empty when unknown.
  virtual std::string_view ClientAddress() const { return {}; }
  // The pattern of the route that matched ("/imovel/buscar/:id"); empty when none did.
  virtual std::string_view Route() const { return {}; }
  // Who a bearer token named, for the access line (never the token itself).
  virtual void NoteSubject(std::string subject) { (void)subject; }

  // Sets (replaces) a header of the answer.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Writes the answer: status, Content-Type and body. Only the first answer counts.
  virtual void Respond(int status, std::string_view content_type, std::string body) = 0;
  // For answers that may be large (lists): the answer varies with Accept-Encoding (Vary) and, when
  // its body is past the engine's threshold (COMPRESS_MIN_BYTES), goes out in the coding the
  // request accepts. Gives that coding's name ("gzip", "zstd"), or empty text for none.
  virtual std::string_view OfferCompression() { return {}; }
  // Writes an answer with a status, no Content-Type and no body.
  virtual void RespondEmpty(int status) = 0;
  virtual bool Written() const = 0;
  virtual int StatusCode() const = 0;
  // Attaches an error line, printed under the request's access line.
  virtual void AttachError(std::string text) = 0;
  // Counts `bytes` more of an answer being built against the room for answers not yet taken
  // by their clients, until the answer is handed over for writing (it then counts itself).
  // False, counting nothing, when they do not fit: the handler gives the busy answer. The first
  // kSmallAnswer bytes of an answer always fit, so a small answer is served however full the
  // room is.
  virtual bool HoldAnswerRoom(size_t bytes) {
    (void)bytes;
    return true;
  }

  // Middleware only: run the rest of the chain now / end the chain after this member. Next()
  // runs it to its end on this thread (for chains of plain members); NextAsync() lets it wait.
  virtual void Next() = 0;
  virtual Task<void> NextAsync() {
    Next();
    co_return;
  }
  virtual void Abort() = 0;
};

}  // namespace api::http
