/*
 * Checks the middleware in two steps. The header set tests fix the exact names, values and order
 * that BuildHeaderSets gives; the middleware test then takes those sets as its expectation and
 * checks only which one is applied, using a fake context that records headers, status and abort.
 */
#include "internal/cors/cors.h"

#include <gtest/gtest.h>

#include <map>

namespace api::cors {
namespace {

// Records what the middleware does to one request.
class FakeContext final : public http::Context {
 public:
  FakeContext(std::string method, std::string origin, std::string host)
      : method_(std::move(method)), origin_(std::move(origin)), host_(std::move(host)) {}

  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return "/x"; }
  std::string_view RawQuery() const override { return {}; }
  std::string_view Param(std::string_view) const override { return {}; }
  // Matches the exact spelling "Origin"; any other header reads as absent, so the middleware's
  // decision can rest only on method, origin and host.
  std::string_view Header(std::string_view name) const override {
    return name == "Origin" ? std::string_view(origin_) : std::string_view();
  }
  std::string_view Host() const override { return host_; }
  std::string_view Body() const override { return {}; }
  // A repeated name overwrites the earlier value, and the map sorts by name, so order and repeats
  // are not visible here; the header set tests compare order.
  void SetHeader(std::string_view name, std::string_view value) override {
    set[std::string(name)] = value;
  }
  // Preflights are answered through RespondEmpty, so any answer with a body fails the test.
  void Respond(int, std::string_view, std::string) override { FAIL() << "no body expected"; }
  void RespondEmpty(int s) override { status = s; }
  bool Written() const override { return status != 0; }
  int StatusCode() const override { return status; }
  void AttachError(std::string) override {}
  void Next() override {}
  void Abort() override { aborted = true; }

  std::map<std::string, std::string> set;
  // 0 means no answer yet, which Written relies on.
  int status = 0;
  bool aborted = false;

 private:
  std::string method_, origin_, host_;
};

// Entries are already in their final spelling and without duplicates, so the expected values are
// these lists joined with commas.
const Policy kServicePolicy{
    .allow_credentials = true,
    .allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"},
    .allow_headers = {"Origin", "Content-Type", "Accept", "Authorization", "X-Request-Id"},
    .expose_headers = {"Content-Length", "X-Request-Id"},
};

TEST(CorsHeaderSets, ServicePolicyGivesExactSets) {
  const HeaderSets sets = BuildHeaderSets(kServicePolicy);
  EXPECT_EQ(sets.normal,
            (HeaderSet{{"Access-Control-Allow-Credentials", "true"},
                       {"Access-Control-Expose-Headers", "Content-Length,X-Request-Id"},
                       {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(sets.preflight,
            (HeaderSet{{"Access-Control-Allow-Credentials", "true"},
                       {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS"},
                       {"Access-Control-Allow-Headers",
                        "Origin,Content-Type,Accept,Authorization,X-Request-Id"},
                       {"Access-Control-Allow-Origin", "*"}}));
}

TEST(CorsHeaderSets, ListsAreTrimmedSpelledAndDeduplicated) {
  // " get" and "GET" both become "get", and "Post " and "post" become "post", leaving two methods
  // that are then upper-cased to "GET,POST". Credentials are off, so neither set may carry that
  // header.
  const Policy policy{.allow_credentials = false,
                      .allow_methods = {" get", "Post ", "GET", "post"},
                      .allow_headers = {"content-TYPE", " x-request-id ", "Content-Type"},
                      .expose_headers = {"CONTENT-LENGTH", "content-length"}};
  const HeaderSets sets = BuildHeaderSets(policy);
  EXPECT_EQ(sets.preflight,
            (HeaderSet{{"Access-Control-Allow-Methods", "GET,POST"},
                       {"Access-Control-Allow-Headers", "Content-Type,X-Request-Id"},
                       {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(sets.normal, (HeaderSet{{"Access-Control-Expose-Headers", "Content-Length"},
                                    {"Access-Control-Allow-Origin", "*"}}));
}

TEST(CorsMiddleware, DecidesByOriginHostAndMethod) {
  enum Outcome { kPass, kNormal, kPreflight };
  struct Case {
    std::string method, origin, host;
    Outcome expected;
  };
  const Case cases[] = {
      {"GET", "", "api.test", kPass},
      {"OPTIONS", "", "api.test", kPass},
      {"GET", "http://api.test", "api.test", kPass},
      {"POST", "https://api.test:8443", "api.test:8443", kPass},
      {"OPTIONS", "http://api.test", "api.test", kPass},
      {"GET", "http://API.test", "api.test", kNormal},
      {"GET", "http://127.0.0.1:8080", "localhost:8080", kNormal},
      {"GET", "http://api.test:81", "api.test", kNormal},
      {"GET", "null", "api.test", kNormal},
      {"POST", "https://site.example", "api.test", kNormal},
      {"options", "https://site.example", "api.test", kNormal},
      {"OPTIONS", "https://site.example", "api.test", kPreflight},
  };
  const HeaderSets sets = BuildHeaderSets(kServicePolicy);
  const http::Handler middleware = New(kServicePolicy);
  for (const Case& c : cases) {
    // Names the failing row, since all cases share the same assertions.
    SCOPED_TRACE(c.method + " " + c.origin + " @ " + c.host);
    FakeContext ctx(c.method, c.origin, c.host);
    middleware(ctx);
    using Headers = std::map<std::string, std::string>;
    // Stays empty for kPass, so a same-origin request must come through with no header set at all.
    Headers want;
    if (c.expected == kNormal) want = Headers(sets.normal.begin(), sets.normal.end());
    if (c.expected == kPreflight) want = Headers(sets.preflight.begin(), sets.preflight.end());
    EXPECT_EQ(ctx.set, want);
    // Only a preflight is answered and aborted; in the other cases status stays 0 and the chain is
    // left to go on.
    EXPECT_EQ(ctx.status, c.expected == kPreflight ? 204 : 0);
    EXPECT_EQ(ctx.aborted, c.expected == kPreflight);
  }
}

}  // namespace
}  // namespace api::cors
