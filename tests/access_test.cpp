// Access control (AUTH=token) through the running service: every route, every role and every
// state a token can be in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/token/base64url.h"
#include "internal/token/token.h"
#include "tests/support/service.h"

namespace testsupport {
namespace {

// The service is given the first two keys, as current and previous; the third is never passed to
// it, so its tokens must fail.
const std::string kKey = "a-signing-key-of-more-than-32-bytes";
const std::string kPreviousKey = "the-key-before-the-last-rotation!!";
const std::string kStrangerKey = "a-key-this-service-never-heard-of";

// Whole seconds of the system clock, the unit of the issue and expiry claims. The service judges
// tokens by its own clock, so these tests cannot use a fixed time.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The offset moves the expiry along with the issue time, because the lifetime counts from the
// shifted issue. An offset of -7200 with a lifetime of 3600 gives a token that expired 3600 s ago.
std::string Token(std::string_view role, const std::string& key, int64_t issued_offset = 0,
                  int64_t lifetime = 3600) {
  const int64_t now = Now() + issued_offset;
  return api::token::Sign(
      {.subject = "7", .role = std::string(role), .issued_at = now, .expires_at = now + lifetime},
      key);
}

// Runs one more service, with AUTH=token, for the whole suite. Tests reach it through Send and
// WithToken; the inherited Post carries no token, so it serves only to prepare accounts.
class AccessTest : public ServiceTest {
 protected:
  // This hides the base's function of the same name, so the base must be called by hand, and
  // first, before the options for the second process are put together.
  static void SetUpTestSuite() {
    ServiceTest::SetUpTestSuite();
    service_ = std::make_unique<ApiProcess>(ServiceOptions({{"AUTH", "token"},
                                                            {"AUTH_KEY", kKey},
                                                            {"AUTH_PREVIOUS_KEY", kPreviousKey},
                                                            {"AUTH_CLOCK_SKEW_MS", "60000"}}));
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
  }
  static void TearDownTestSuite() {
    // The process goes before the base takes down what was set up ahead of it.
    service_.reset();
    ServiceTest::TearDownTestSuite();
  }

  static Response Send(std::string_view method, std::string_view target, std::string_view body,
                       Headers headers = {}) {
    // A request that gets no answer fails the test but does not end it: the caller goes on with an
    // empty Response, so its status checks fail too rather than read a missing value.
    auto res = Request(service_->port(), method, target, headers, body);
    EXPECT_TRUE(res) << res.error().text;
    return res ? *res : Response{};
  }
  static Response WithToken(std::string_view method, std::string_view target, std::string_view body,
                            const std::string& token) {
    return Send(method, target, body, {{"Authorization", "Bearer " + token}});
  }

  static std::unique_ptr<ApiProcess> service_;
};

std::unique_ptr<ApiProcess> AccessTest::service_;

struct RouteCase {
  const char* method;
  const char* target;
  const char* body;
  // An open route must reach its handler whatever the Authorization header holds, even a token
  // that would be refused elsewhere.
  bool open;  // by the default policy
};

// The bodies need not make a handler succeed, as only 401 and 403 count as refusals. That also
// binds /Login: wrong credentials must be answered with some other status.
constexpr RouteCase kRoutes[] = {
    {"POST", "/Login", R"({"cpf":"x","password":"y"})", true},
    {"POST", "/funcionario/cadastro", "{}", false},
    {"GET", "/funcionario/todos", "", false},
    {"POST", "/funcionario/atualizar/1", "{}", false},
    {"POST", "/condominio/cadastrar", "{}", false},
    {"GET", "/condominio/listar", "", true},
    {"POST", "/cliente/cadastrar", "{}", false},
    {"GET", "/cliente/listar", "", false},
    {"POST", "/imovel/cadastrar", "{}", false},
    {"GET", "/imovel/listar", "", true},
    {"GET", "/imovel/buscar/1", "", true},
};

enum class Expect { kHandler, kUnauthorized, kForbidden };

// Every route with every state of token: public routes always reach their handler; the others
// want a good employee token, refuse a client's with 403 and anything else with 401.
TEST_F(AccessTest, RoutesByRoleAndTokenState) {
  std::string tail = Token("funcionario", kKey);
  // Whether the new last character makes the signature wrong or undecodable does not matter here,
  // since both must end in 401.
  tail.back() = tail.back() == 'A' ? 'B' : 'A';
  // A client's token with its claims swapped for an employee's, and an unsigned one.
  const std::string client = Token("cliente", kKey);
  const size_t first = client.find('.'), last = client.rfind('.');
  // The times are valid for any present clock, so a refusal of these claims cannot be put down to
  // expiry.
  const std::string employee_claims = api::token::Base64UrlEncode(
      R"({"sub":"7","role":"funcionario","iat":1,"exp":99999999999})");
  // The first piece keeps the header with its dot, the last piece the dot with the old signature,
  // so only the claims between them change.
  const std::string promoted = client.substr(0, first + 1) + employee_claims + client.substr(last);
  // The closing dot leaves an empty third part, so the token still has the shape of header, claims
  // and signature.
  const std::string unsigned_token =
      api::token::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + employee_claims + ".";
  // The tokens are made once and reused for every route; their lifetime of an hour outlasts the
  // loops. Only the client state expects 403: its token verifies, but its role is not enough.
  const struct {
    const char* state;
    std::optional<std::string> authorization;  // nullopt: no header
    Expect protected_route;
  } states[] = {
      {"no token", std::nullopt, Expect::kUnauthorized},
      {"another scheme", "Basic dTpw", Expect::kUnauthorized},
      {"malformed", "Bearer not-a-token", Expect::kUnauthorized},
      {"expired", "Bearer " + Token("funcionario", kKey, -7200, 3600), Expect::kUnauthorized},
      {"another key", "Bearer " + Token("funcionario", kStrangerKey), Expect::kUnauthorized},
      {"signature changed", "Bearer " + tail, Expect::kUnauthorized},
      {"role changed", "Bearer " + promoted, Expect::kUnauthorized},
      {"algorithm none", "Bearer " + unsigned_token, Expect::kUnauthorized},
      {"client", "Bearer " + Token("cliente", kKey), Expect::kForbidden},
      {"employee", "Bearer " + Token("funcionario", kKey), Expect::kHandler},
      {"employee, previous key", "Bearer " + Token("funcionario", kPreviousKey), Expect::kHandler},
  };
  for (const RouteCase& route : kRoutes) {
    for (const auto& state : states) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + ", " + state.state);
      Headers headers;
      if (state.authorization) headers.emplace_back("Authorization", *state.authorization);
      const Response res = Send(route.method, route.target, route.body, headers);
      // The token's state matters only on a closed route.
      const Expect expected = route.open ? Expect::kHandler : state.protected_route;
      if (expected == Expect::kHandler) {
        EXPECT_NE(res.status, 401) << res.body;
        EXPECT_NE(res.status, 403) << res.body;
        EXPECT_FALSE(res.Has("WWW-Authenticate"));
      } else if (expected == Expect::kUnauthorized) {
        EXPECT_EQ(res.status, 401) << res.body;
        EXPECT_TRUE(res.Header("WWW-Authenticate").starts_with("Bearer"));
        EXPECT_TRUE(res.body.starts_with(R"({"message":")")) << res.body;
      } else {
        EXPECT_EQ(res.status, 403) << res.body;
        // The role can be spelled out because the one state that leads here carries a "cliente"
        // token.
        EXPECT_EQ(res.body, R"({"message":"the role \"cliente\" may not use this route"})");
      }
    }
  }
}

// Clocks may disagree by AUTH_CLOCK_SKEW_MS: a token issued a little "in the future" or expired a
// little ago is taken; further off, not.
TEST_F(AccessTest, ClockSkewWithinTheLeeway) {
  // The offsets of 30 s and 120 s lie well to either side of the 60 s allowed, so the seconds a
  // request takes cannot tip a case over. For example, -3630 + 3600 is 30 s past the expiry, which
  // leaves 30 s to spare.
  const struct {
    int64_t issued_offset, lifetime;
    int status;
  } cases[] = {
      {30, 3600, 200},     // issued 30 s ahead of this clock
      {120, 3600, 401},    // 2 min ahead
      {-3630, 3600, 200},  // expired 30 s ago
      {-3720, 3600, 401},  // expired 2 min ago
  };
  for (const auto& c : cases) {
    const Response res = WithToken("GET", "/cliente/listar", "",
                                   Token("funcionario", kKey, c.issued_offset, c.lifetime));
    EXPECT_EQ(res.status, c.status) << c.issued_offset << ": " << res.body;
  }
}

// A login returns a token that the service takes; a client's token names the client, and the
// access line names its subject, never the token.
TEST_F(AccessTest, LoginReturnsATokenOfThePersonsRole) {
  // The accounts are registered without a token and then log in at the service under test, so both
  // requests must end up in the same database.
  ASSERT_EQ(Post("/cliente/cadastrar", R"({"cpf":"111","senha":"s3nha"})").status, 200);
  ASSERT_EQ(Post("/funcionario/cadastro", R"({"cpf":"222","password":"f2"})").status, 200);
  const Response client = Send("POST", "/Login", R"({"cpf":"111","password":"s3nha"})");
  ASSERT_EQ(client.status, 200) << client.body;
  const size_t at = client.body.find(R"(,"token":")");
  ASSERT_NE(at, std::string::npos) << client.body;
  EXPECT_TRUE(client.body.starts_with(R"({"sucesso":{"id":1,"cpf":"111")")) << client.body;
  // The marker is 10 characters long and the body ends in a quote and a brace, hence 10 + 2 = 12.
  // With the marker at 100 in a body of 312, the token starts at 110 and has 200 characters. This
  // holds only while the token is the last field.
  const std::string token = client.body.substr(at + 10, client.body.size() - at - 12);
  // A 403 instead of a 401 shows that the token itself was accepted and only its role refused.
  EXPECT_EQ(WithToken("GET", "/cliente/listar", "", token).status, 403);
  EXPECT_EQ(WithToken("GET", "/imovel/listar", "", token).status, 200);

  const Response employee = Send("POST", "/Login", R"({"cpf":"222","password":"f2"})");
  ASSERT_EQ(employee.status, 200);
  const size_t e = employee.body.find(R"(,"token":")");
  ASSERT_NE(e, std::string::npos);
  const std::string employee_token = employee.body.substr(e + 10, employee.body.size() - e - 12);
  EXPECT_EQ(WithToken("GET", "/cliente/listar", "", employee_token).status, 200);
  // Waiting for an access line with a subject keeps the two searches below from passing merely
  // because nothing has been written yet.
  ASSERT_TRUE(service_->WaitStdout("| sub=\"1\""));
  EXPECT_EQ(service_->Stdout().find(employee_token), std::string::npos);
  EXPECT_EQ(service_->Stdout().find(token), std::string::npos);
}

// Preflights are answered as before, with no token; refusals carry the cross-origin headers.
TEST_F(AccessTest, PreflightsPassAndRefusalsAreReadableAcrossOrigins) {
  // Browsers send a preflight without the Authorization header, so asking for a token here would
  // block every cross-origin call that carries one.
  const Response preflight =
      Send("OPTIONS", "/cliente/listar", "", {{"Origin", "http://elsewhere.example"}});
  EXPECT_EQ(preflight.status, 204);
  // Authorization has to be in this list, or a browser will not send the token across origins.
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"),
            "Origin,Content-Type,Accept,Authorization,X-Request-Id,If-None-Match");
  const Response refused =
      Send("GET", "/cliente/listar", "", {{"Origin", "http://elsewhere.example"}});
  EXPECT_EQ(refused.status, 401);
  // Without this header a page's script could not read the 401, only see that the fetch failed.
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Send("GET", "/nowhere", "").status, 404) << "unrouted paths are not asked for tokens";
}

// The service does not start with AUTH=token and no usable key.
TEST_F(AccessTest, NoKeyNoStart) {
  // The last case has a good key and must still fail, because of its policy.
  for (const Env& env : {Env{{"AUTH", "token"}}, Env{{"AUTH", "token"}, {"AUTH_KEY", "short"}},
                         Env{{"AUTH", "token"}, {"AUTH_KEY_FILE", "/nonexistent/key"}},
                         Env{{"AUTH", "token"}, {"AUTH_KEY", kKey}, {"AUTH_POLICY", "*=root"}}}) {
    ApiProcess refused(ServiceOptions(env));
    EXPECT_EQ(refused.WaitExit(std::chrono::seconds(10)), 1) << refused.Stderr();
  }
}

}  // namespace
}  // namespace testsupport
