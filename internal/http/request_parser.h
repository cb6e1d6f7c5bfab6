// The engine's request parser on Boost.Beast's HTTP/1 parser. Engine-internal: only the server
// and its fuzz target include this header (it brings in Boost.Beast).
#pragma once

// g++ 12 with sanitizers flags an optional inside Beast's parser as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <cstdint>
#include <optional>

#include "internal/http/framing.h"

namespace api::http {

// Keeps the request line, the head's fields and the body; the body's memory is taken as its
// bytes arrive, not for its declared length up front. Trailer fields are read, counted
// against the head's size limit (see ParseBuffered) and dropped: none becomes a request header.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using Message = boost::beast::http::request<boost::beast::http::string_body>;
  using ErrorCode = boost::beast::error_code;

  static constexpr uint32_t kHeadLimit = 64 * 1024;

  explicit RequestParser(uint64_t body_limit);

  Message& get() { return message_; }

  // Framing checks of a complete head (see CheckFraming).
  FramingVerdict CheckHeadFraming() const;

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                       boost::beast::string_view target, int version, ErrorCode& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view value, ErrorCode& ec) override;
  void on_header_impl(ErrorCode&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<uint64_t>& content_length, ErrorCode&) override;
  size_t on_body_impl(boost::beast::string_view body, ErrorCode&) override;
  void on_chunk_header_impl(uint64_t, boost::beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(uint64_t, boost::beast::string_view body, ErrorCode&) override;
  void on_finish_impl(ErrorCode&) override {}
  // Appends to the body, whose memory grows by half at a time, never past the declared length.
  void AppendBody(boost::beast::string_view bytes);

  Message message_;
  boost::optional<uint64_t> declared_length_;
  bool head_done_ = false;
};

// What ParseBuffered made of the bytes at hand.
struct ParseProgress {
  bool done = false;               // the request is complete
  RequestParser::ErrorCode error;  // the parser's own complaint
  std::optional<Refusal> refusal;  // one of our framing checks failed
};

// Parses as much of `buffer` as the parser takes and drops what it used. A request not yet
// complete and with neither error nor refusal needs more bytes in `buffer`. Call it once the
// head is complete and its framing was checked.
ParseProgress ParseBuffered(RequestParser& parser, boost::beast::flat_buffer& buffer);

}  // namespace api::http
