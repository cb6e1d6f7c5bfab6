#include "internal/http/request_context.h"

#include <algorithm>

#include "internal/http/header_name.h"
#include "internal/http/request_id.h"
#include "internal/metrics/metrics.h"

namespace api::http {
namespace {

std::string_view FirstValue(const HeaderList& headers, std::string_view name) {
  const auto it = std::find_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string_view Request::Header(std::string_view name) const { return FirstValue(headers, name); }

std::string_view Request::Host() const {
  return parts.authority.empty() ? Header("Host") : std::string_view(parts.authority);
}

std::string Request::Head() const {
  std::string out = method + " " + target + (version == 10 ? " HTTP/1.0" : " HTTP/1.1") + "\r\n";
  for (const auto& [name, value] : headers) {
    out += name + ": " + (EqualsIgnoreCase(name, "Authorization") ? "*" : value) + "\r\n";
  }
  return out + "\r\n";
}

void Answer::SetHeader(std::string_view name, std::string_view value) {
  std::string canonical = CanonicalHeaderName(name);
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, canonical); });
  if (headers.empty()) headers.reserve(8);  // an answer's usual headers, without regrowing
  headers.emplace_back(std::move(canonical), std::string(value));
}

std::string_view Answer::Header(std::string_view name) const { return FirstValue(headers, name); }

RequestContext::RequestContext(const Request& request, const Chain& chain, PathParams params,
                               int preset_status)
    : request_(request), chain_(chain), params_(std::move(params)) {
  answer_.status = preset_status;
  if (!request_.id.empty()) answer_.SetHeader(kRequestIdHeader, request_.id);
  metrics::RequestStarted();
}

RequestContext::~RequestContext() {
  ReleaseAnswerRoom();
  metrics::RequestFinished();
}

std::string_view RequestContext::OfferCompression() {
  answer_.coding_offered = true;
  answer_.coding = NegotiateCoding(request_.Header("Accept-Encoding"), request_.version);
  return CodingName(answer_.coding);
}

bool RequestContext::HoldAnswerRoom(size_t bytes) {
  if (room_ == nullptr) return true;
  if (room_held_ + bytes <= kSmallAnswer) {
    room_->Hold(bytes);
  } else if (room_held_ + bytes > room_->Share() || !room_->TryHold(bytes)) {
    return false;
  }
  room_held_ += bytes;
  return true;
}

void RequestContext::ReleaseAnswerRoom() {
  if (room_ != nullptr) room_->Release(room_held_);
  room_held_ = 0;
}

Task<void> RequestContext::RunAsync() {
  index_ = 0;
  started_ = false;
  return NextAsync();
}

Task<void> RequestContext::NextAsync() {
  // The first call starts at member 0; later calls move past the member that is calling.
  if (started_) ++index_;
  started_ = true;
  for (; index_ < chain_.size(); ++index_) co_await chain_[index_](*this);
}

std::string_view RequestContext::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void RequestContext::SetHeader(std::string_view name, std::string_view value) {
  if (!answer_.written) answer_.SetHeader(name, value);
}

void RequestContext::Respond(int status, std::string_view content_type, std::string body) {
  if (answer_.written) return;
  answer_.status = status;
  answer_.SetHeader("Content-Type", content_type);
  answer_.body = std::move(body);
  answer_.written = true;
}

void RequestContext::RespondEmpty(int status) {
  if (answer_.written) return;
  answer_.status = status;
  answer_.body.clear();
  answer_.written = true;
}

}  // namespace api::http
