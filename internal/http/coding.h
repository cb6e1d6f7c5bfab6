// Content codings of answers: which one a request accepts (Accept-Encoding), and a compressor
// that codes an answer's body piece by piece as it is written to the connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace api::http {

enum class Coding { kIdentity, kGzip, kZstd };

// "gzip", "zstd", or empty for identity.
std::string_view CodingName(Coding coding);

// The coding to answer a request with whose Accept-Encoding is `accepted`: the accepted one
// (q above 0, by name or through "*") the engine ranks first, zstd before gzip; identity when
// none is, and always for HTTP/1.0 requests (`version` 10), whose answers cannot be chunked.
Coding NegotiateCoding(std::string_view accepted, int version);

// Codes one body at a fast level. Add() the body's pieces in order, then Finish(); each call
// appends the coded bytes it has to `out`.
class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual void Add(std::string_view plain, std::string& out) = 0;
  virtual void Finish(std::string& out) = 0;
};

// Null when the coder could not be set up (no memory for it): the body then goes as it is.
// REQUIRES: coding is not kIdentity.
std::unique_ptr<Compressor> NewCompressor(Coding coding);

}  // namespace api::http
