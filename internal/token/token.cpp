/*
 * Makes and checks HS256 tokens. Sign encodes a fixed header and the claims, then appends an HMAC
 * over both; Verify splits the text at its dots, reads the two JSON parts and checks the signature
 * over the text exactly as received, then the claims' content and times. Claims are parsed before
 * the signature is checked, but are returned only when every check has passed.
 */
#include "internal/token/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <optional>

#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/record/record.h"
#include "internal/token/base64url.h"

namespace api::token {
namespace {

struct Header {
  std::string alg;
  std::string typ;
};

}  // namespace
}  // namespace api::token

// Describe belongs to namespace api, so it cannot be specialized inside api::token; that namespace
// is closed before these two and reopened after.
template <>
struct api::Describe<api::token::Header> {
  using R = api::token::Header;
  static constexpr std::string_view kName = "Header";
  static constexpr std::array kFields = {Field<R>{"alg", &R::alg}, Field<R>{"typ", &R::typ}};
};

template <>
struct api::Describe<api::token::Claims> {
  using R = api::token::Claims;
  static constexpr std::string_view kName = "Claims";
  static constexpr std::array kFields = {Field<R>{"sub", &R::subject}, Field<R>{"role", &R::role},
                                         Field<R>{"iat", &R::issued_at},
                                         Field<R>{"exp", &R::expires_at}};
};

namespace api::token {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string Hmac(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// An empty key matches nothing, so an unset previous key cannot validate a token. The sizes are
// compared first because CRYPTO_memcmp reads the same length from both; its time does not depend
// on where they differ.
bool SignedBy(std::string_view key, std::string_view signed_part, std::string_view signature) {
  if (key.empty()) return false;
  const std::string expected = Hmac(key, signed_part);
  return expected.size() == signature.size() &&
         CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

// The JSON object in a base64url part, read into `rec`.
template <class R>
bool ReadPart(std::string_view part, R& rec) {
  const std::optional<std::string> json = Base64UrlDecode(part);
  return json && !json->empty() && json->front() == '{' && json::Bind(*json, rec).has_value();
}

}  // namespace

std::string Sign(const Claims& claims, std::string_view key) {
  std::string payload;
  json::Writer writer(payload);
  (void)writer.Record(json::WrittenFields<Claims>(), &claims);  // texts and integers always write
  std::string token = Base64UrlEncode(kHeader) + "." + Base64UrlEncode(payload);
  // At this point `token` is "<header>.<claims>", just what Verify takes as the signed part.
  token += "." + Base64UrlEncode(Hmac(key, token));
  return token;
}

Result<Claims> Verify(std::string_view token, const Keys& keys, int64_t now, int64_t leeway) {
  const size_t first = token.find('.');
  const size_t last = token.rfind('.');
  // Refuses fewer than two dots. With more than two, the middle part contains a dot, which the
  // base64url decoding rejects.
  if (first == std::string_view::npos || first == last) return Fail("malformed token");
  const std::string_view signed_part = token.substr(0, last);
  Header header;
  Claims claims;
  if (!ReadPart(token.substr(0, first), header) ||
      !ReadPart(token.substr(first + 1, last - first - 1), claims)) {
    return Fail("malformed token");
  }
  if (header.alg != "HS256") return Fail("unsupported token algorithm");
  const std::optional<std::string> signature = Base64UrlDecode(token.substr(last + 1));
  if (!signature || !(SignedBy(keys.current, signed_part, *signature) ||
                      SignedBy(keys.previous, signed_part, *signature))) {
    return Fail("bad token signature");
  }
  // Zero, the field's default, counts as no expiry.
  if (claims.subject.empty() || claims.role.empty() || claims.expires_at == 0) {
    return Fail("token without subject, role or expiry");
  }
  // With expiry 1000 and leeway 30, 1030 is still accepted and 1031 is not.
  if (now > claims.expires_at + leeway) return Fail("expired token");
  if (claims.issued_at > now + leeway) return Fail("token issued in the future");
  return claims;
}

}  // namespace api::token
