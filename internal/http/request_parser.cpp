#include "internal/http/request_parser.h"

#include <algorithm>
#include <string>
#include <vector>

namespace api::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(uint64_t body_limit) {
  header_limit(kHeadLimit);
  this->body_limit(body_limit);
}

void RequestParser::on_request_impl(bhttp::verb method, boost::beast::string_view method_text,
                                    boost::beast::string_view target, int version, ErrorCode&) {
  message_.target(target);
  if (method != bhttp::verb::unknown) {
    message_.method(method);
  } else {
    message_.method_string(method_text);
  }
  message_.version(static_cast<unsigned>(version));
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view name_text,
                                  boost::beast::string_view value, ErrorCode&) {
  if (head_done_) return;  // a trailer field
  message_.insert(name, name_text, value);
}

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>& content_length, ErrorCode&) {
  declared_length_ = content_length;
}

size_t RequestParser::on_body_impl(boost::beast::string_view body, ErrorCode&) {
  AppendBody(body);
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(uint64_t, boost::beast::string_view body, ErrorCode&) {
  AppendBody(body);
  return body.size();
}

void RequestParser::AppendBody(boost::beast::string_view bytes) {
  std::string& body = message_.body();
  const size_t needed = body.size() + bytes.size();
  if (needed > body.capacity()) {
    size_t grown = std::max(needed, body.capacity() + body.capacity() / 2);
    if (declared_length_) {
      grown = std::min(grown, std::max(needed, static_cast<size_t>(*declared_length_)));
    }
    body.reserve(grown);
  }
  body.append(bytes.data(), bytes.size());
}

FramingVerdict RequestParser::CheckHeadFraming() const {
  std::vector<std::string_view> codings;
  auto [field, end] = message_.equal_range(bhttp::field::transfer_encoding);
  for (; field != end; ++field) codings.emplace_back(field->value().data(), field->value().size());
  const bool has_length = message_.find(bhttp::field::content_length) != message_.end();
  return CheckFraming(static_cast<int>(message_.version()), codings, has_length);
}

ParseProgress ParseBuffered(RequestParser& parser, boost::beast::flat_buffer& buffer) {
  ParseProgress progress;
  // Not while the head is read: that read must end with the head, before any body arrives.
  parser.eager(true);
  while (buffer.size() > 0 && !parser.is_done()) {
    RequestParser::ErrorCode ec;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      progress.error = ec;
      return progress;
    }
    if (used == 0) break;
  }
  progress.done = parser.is_done();
  // Eager parsing leaves bytes unparsed only where a chunk line or the trailer is incomplete.
  if (!progress.done && parser.chunked()) {
    const auto bytes = buffer.cdata();
    progress.refusal =
        CheckChunkLines(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()),
                        RequestParser::kHeadLimit);
  }
  return progress;
}

}  // namespace api::http
