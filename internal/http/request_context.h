// One request as the engine hands it to a chain, the answer the chain builds, and the Context
// that joins the two.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/answer_room.h"
#include "internal/http/chain.h"
#include "internal/http/coding.h"
#include "internal/http/route_table.h"
#include "internal/http/url_path.h"

namespace api::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as received
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Target parts;
  std::string path;    // percent-decoded parts.raw_path
  HeaderList headers;  // in the order received
  std::string body;
  std::string peer;  // the connection's peer IP
  std::string client;  // the client's address (client_address.h); empty when unknown
  std::string id;    // the request id (request_id.h); empty when none was given it

  std::string_view Header(std::string_view name) const;
  std::string_view Host() const;
  // Request line and headers, an "Authorization" value shown as "*", each line ending in CRLF,
  // then an empty line.
  std::string Head() const;
};

struct Answer {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool written = false;
  // Context::OfferCompression was called: a 200 or 304 answer varies with Accept-Encoding, and a
  // 200 body past the engine's threshold goes out in `coding`.
  bool coding_offered = false;
  Coding coding = Coding::kIdentity;

  void SetHeader(std::string_view name, std::string_view value);
  std::string_view Header(std::string_view name) const;
};

// What the request logger notes for the access line.
struct AccessNote {
  bool recorded = false;  // the request logger filled this in: the access line is due
  std::time_t end_time = 0;
  std::chrono::nanoseconds latency{0};
  size_t bytes_sent = 0;  // of the answer, head included, as far as it was written
};

class RequestContext final : public Context {
 public:
  // The answer starts with the request's id in its X-Request-Id header, when it has one.
  RequestContext(const Request& request, const Chain& chain, PathParams params, int preset_status);
  ~RequestContext() override;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Runs the chain from its first member; Run() on this thread, for chains that never wait.
  Task<void> RunAsync();
  void Run() { RunAsync().RunHere(); }

  std::string_view Method() const override { return request_.method; }
  std::string_view Path() const override { return request_.path; }
  std::string_view RawQuery() const override { return request_.parts.raw_query; }
  std::string_view Param(std::string_view name) const override;
  std::string_view Header(std::string_view name) const override { return request_.Header(name); }
  std::string_view Host() const override { return request_.Host(); }
  std::string_view Body() const override { return request_.body; }
  std::string_view ClientAddress() const override { return request_.client; }
  std::string_view Route() const override { return route_ ? *route_ : std::string_view(); }
  void NoteSubject(std::string subject) override { subject_ = std::move(subject); }
  const std::string& subject() const { return subject_; }

  void SetHeader(std::string_view name, std::string_view value) override;
  void Respond(int status, std::string_view content_type, std::string body) override;
  void RespondEmpty(int status) override;
  std::string_view OfferCompression() override;
  bool Written() const override { return answer_.written; }
  int StatusCode() const override { return answer_.status; }
  void AttachError(std::string text) override { errors_.push_back(std::move(text)); }
  bool HoldAnswerRoom(size_t bytes) override;

  void Next() override { NextAsync().RunHere(); }
  Task<void> NextAsync() override;
  void Abort() override { index_ = chain_.size(); }

  const Request& request() const { return request_; }
  Answer& answer() { return answer_; }
  const std::vector<std::string>& errors() const { return errors_; }
  AccessNote& access() { return access_; }
  // The fault the panic recovery caught, for the operator's failure line; empty when none.
  void NoteFault(std::string text) { fault_ = std::move(text); }
  const std::string& fault() const { return fault_; }
  // Where HoldAnswerRoom counts; without one it counts nothing.
  void UseAnswerRoom(AnswerRoom* room) { room_ = room; }
  // Gives back what HoldAnswerRoom held: the answer is handed over for writing.
  void ReleaseAnswerRoom();
  // The pattern of the route that matched (empty: none), when the engine noted it.
  void NoteRoute(std::string_view pattern) { route_ = pattern; }
  std::optional<std::string_view> route() const { return route_; }

 private:
  const Request& request_;
  const Chain& chain_;
  PathParams params_;
  size_t index_ = 0;
  bool started_ = false;
  Answer answer_;
  std::vector<std::string> errors_;
  AccessNote access_;
  std::string fault_;
  AnswerRoom* room_ = nullptr;
  size_t room_held_ = 0;
  std::optional<std::string_view> route_;
  std::string subject_;
};

}  // namespace api::http
