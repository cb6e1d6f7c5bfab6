/*
 * Checks the base64url codec and the signing and verifying of tokens, with no service and no real
 * clock. Sign makes a token from claims and a key; Verify takes it with a current and a previous
 * key, the time and a leeway in seconds, and gives the claims or an error text. As the time is an
 * argument, limits are tested to the second.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/token/base64url.h"
#include "internal/token/token.h"

namespace api::token {
namespace {

const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'o');
// The hand-written JSON below spells out this value as iat and this plus 3600 as exp, so a change
// here must be made there too.
constexpr int64_t kNow = 1'700'000'000;

Claims Employee() {
  return {.subject = "111", .role = "funcionario", .issued_at = kNow, .expires_at = kNow + 3600};
}

TEST(Base64Url, RoundTripsAndRefusesWhatNoEncodingGives) {
  for (const std::string bytes :
       {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00"}) {
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)), bytes);
  }
  // The 16 bits split into 62, 63 and 60 (the last 4 bits filled up with zeros): the two
  // characters that differ from plain base64, then an 8.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  // Refused in turn: padding, a lone character (6 bits make no byte), leftover bits that are not
  // zero ("Zg" is the spelling of "f"), the plain base64 alphabet, and a space.
  for (const char* bad : {"Zg==", "Z", "Zh", "a+b/", "ab cd"}) {
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
}

TEST(Token, SignedTokensVerifyWithTheirClaims) {
  const std::string token = Sign(Employee(), kKey);
  const auto claims = Verify(token, {kKey, ""}, kNow + 10, 0);
  ASSERT_TRUE(claims) << claims.error().text;
  EXPECT_EQ(claims->subject, "111");
  EXPECT_EQ(claims->role, "funcionario");
  EXPECT_EQ(claims->expires_at, kNow + 3600);
}

// Rotation: a token of the previous key is taken while that key is still named; the current
// key signs.
TEST(Token, ThePreviousKeyIsTakenUntilItIsDropped) {
  const std::string old = Sign(Employee(), kOtherKey);
  EXPECT_TRUE(Verify(old, {kKey, kOtherKey}, kNow, 0));
  EXPECT_FALSE(Verify(old, {kKey, ""}, kNow, 0));
  EXPECT_TRUE(Verify(Sign(Employee(), kKey), {kKey, kOtherKey}, kNow, 0));
}

// Clocks that disagree by less than the leeway are forgiven, by more not.
TEST(Token, ExpiryAndIssueTimeWithinTheLeeway) {
  const std::string token = Sign(Employee(), kKey);
  // Both limits are inclusive: with the expiry at +3600 and a leeway of 60, +3660 is still taken
  // and +3661 is not.
  const struct {
    int64_t now, leeway;
    bool taken;
    const char* why;
  } cases[] = {
      {kNow + 3600, 0, true, ""},  {kNow + 3601, 0, false, "expired token"},
      {kNow + 3660, 60, true, ""}, {kNow + 3661, 60, false, "expired token"},
      {kNow - 60, 60, true, ""},   {kNow - 61, 60, false, "token issued in the future"},
  };
  for (const auto& c : cases) {
    const auto verified = Verify(token, {kKey, ""}, c.now, c.leeway);
    EXPECT_EQ(verified.has_value(), c.taken) << c.now - kNow;
    if (!c.taken && !verified) {
      EXPECT_EQ(verified.error().text, c.why);
    }
  }
}

TEST(Token, TamperedTokensAreRefused) {
  const std::string good = Sign(Employee(), kKey);
  const size_t first = good.find('.');
  const size_t last = good.rfind('.');
  const std::string header = good.substr(0, first);
  const std::string signature = good.substr(last + 1);
  const std::string client_claims =
      Base64UrlEncode(R"({"sub":"111","role":"cliente","iat":1700000000,"exp":1700003600})");
  const std::string admin_claims =
      Base64UrlEncode(R"({"sub":"111","role":"funcionario","iat":1700000000,"exp":1800000000})");
  std::string flipped = good;
  // All six bits of the first character belong to the signature's first byte, so the changed text
  // still decodes and is refused for its signature, not as malformed.
  flipped[last + 1] = flipped[last + 1] == 'A' ? 'B' : 'A';
  // The texts also pin the order of the checks: "none" comes with an empty signature yet is
  // refused for its algorithm, and parts that are not JSON are malformed before any signature
  // counts.
  const struct {
    const char* what;
    std::string token;
    const char* why;
  } cases[] = {
      {"a signature bit", flipped, "bad token signature"},
      {"no signature", good.substr(0, last + 1), "bad token signature"},
      {"another role, same signature", header + "." + client_claims + "." + signature,
       "bad token signature"},
      {"a later expiry, same signature", header + "." + admin_claims + "." + signature,
       "bad token signature"},
      {"another key", Sign(Employee(), kOtherKey), "bad token signature"},
      {"algorithm none",
       Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
           good.substr(first + 1, last - first - 1) + ".",
       "unsupported token algorithm"},
      {"algorithm HS512", Base64UrlEncode(R"({"alg":"HS512"})") + good.substr(first),
       "unsupported token algorithm"},
      {"two parts", header + "." + signature, "malformed token"},
      {"not base64", "a*b.c.d", "malformed token"},
      {"not JSON", Base64UrlEncode("x") + "." + Base64UrlEncode("y") + ".", "malformed token"},
      {"empty", "", "malformed token"},
  };
  for (const auto& c : cases) {
    const auto verified = Verify(c.token, {kKey, ""}, kNow, 60);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().text, c.why) << c.what;
  }
}

TEST(Token, ClaimsThatSayNothingAreRefused) {
  // Both tokens are signed with the current key, so only their claims can get them refused; an
  // expiry of 0 does not mean a token without end.
  Claims anonymous = Employee();
  anonymous.subject.clear();
  EXPECT_FALSE(Verify(Sign(anonymous, kKey), {kKey, ""}, kNow, 0));
  Claims forever = Employee();
  forever.expires_at = 0;
  EXPECT_FALSE(Verify(Sign(forever, kKey), {kKey, ""}, kNow, 0));
}

}  // namespace
}  // namespace api::token
