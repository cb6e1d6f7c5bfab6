// The engine's pure pieces: formats, path handling, routing, redirects, client addresses, the
// chain order and the bytes of an answer. The server itself is tested black-box in tests/.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "internal/http/access_line.h"
#include "internal/http/client_address.h"
#include "internal/http/duration.h"
#include "internal/http/failure_line.h"
#include "internal/http/framing.h"
#include "internal/http/recovery_report.h"
#include "internal/http/redirect.h"
#include "internal/http/refusal.h"
#include "internal/http/request_context.h"
#include "internal/http/request_id.h"
#include "internal/http/route_table.h"
#include "internal/http/url_path.h"
#include "internal/http/wire.h"

namespace api::http {
namespace {

using namespace std::chrono_literals;

// The largest unit that fits is used: 12500ns is 12.5 microseconds, and 999999ns stays in
// microseconds instead of rounding up to 1ms. From a minute on the smaller units are written even
// when zero, so 3600s gives "1h0m0s".
TEST(FormatDuration, UnitsAndFractions) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {1000ns, "1\u00B5s"},
      {12500ns, "12.5\u00B5s"},
      {999999ns, "999.999\u00B5s"},
      {1234567ns, "1.234567ms"},
      {2ms, "2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {65s + 200ms, "1m5.2s"},
      {3723s, "1h2m3s"},
      {3600s, "1h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// A target that is a bare path leaves the authority empty; an absolute one fills it with host and
// port and still yields path and query apart.
TEST(UrlPath, SplitTargetForms) {
  auto origin = SplitTarget("/cliente/listar?x=1&y");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->raw_path, "/cliente/listar");
  EXPECT_EQ(origin->raw_query, "x=1&y");
  EXPECT_TRUE(origin->has_query);
  EXPECT_EQ(origin->authority, "");

  auto bare_question = SplitTarget("/a?");
  ASSERT_TRUE(bare_question);
  // has_query tells "/a?" from "/a", which an empty raw_query alone could not.
  EXPECT_TRUE(bare_question->has_query);
  EXPECT_EQ(bare_question->raw_query, "");

  auto absolute = SplitTarget("http://api.test:8080/imovel/listar?q");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->authority, "api.test:8080");
  EXPECT_EQ(absolute->raw_path, "/imovel/listar");
  EXPECT_EQ(absolute->raw_query, "q");

  auto no_path = SplitTarget("http://api.test");
  ASSERT_TRUE(no_path);
  EXPECT_EQ(no_path->raw_path, "/");

  // Refused in turn: the asterisk form, host and port alone, nothing at all, a path without its
  // leading slash, an empty host, and a scheme that begins with a digit.
  for (std::string_view bad :
       {"*", "api.test:443", "", "cliente/listar", "http:///x", "1http://h/"}) {
    EXPECT_FALSE(SplitTarget(bad)) << bad;
  }
}

// Each escape becomes one byte, so %C3%A9 gives the two UTF-8 bytes of one letter. "+" stays a
// plus sign, and %2F becomes a real slash, which can add a segment to the decoded path.
TEST(UrlPath, DecodePath) {
  EXPECT_EQ(*DecodePath("/cliente/lis%74ar"), "/cliente/listar");
  EXPECT_EQ(*DecodePath("/imovel/buscar/%31%32"), "/imovel/buscar/12");
  EXPECT_EQ(*DecodePath("/a%2Fb+c%2fd"), "/a/b+c/d");
  EXPECT_EQ(*DecodePath("/%C3%A9"), "/\xC3\xA9");
  // An escape cut short or holding a non-hex digit fails the whole path; "%4g" fails on its second
  // digit.
  for (std::string_view bad : {"/%", "/%4", "/%zz", "/%4g/x", "/a%"})
    EXPECT_FALSE(DecodePath(bad)) << bad;
}

TEST(UrlPath, EscapeCleanJoin) {
  EXPECT_EQ(EscapePath("/a b/\xC3\xA9/x:y@z;k=v&$+,-._~!*'()?#"),
            "/a%20b/%C3%A9/x:y@z;k=v&$+,-._~%21%2A%27%28%29%3F%23");
  // A rooted path cannot climb above "/", so "/../a" gives "/a", but a relative one keeps what it
  // could not resolve: in "a/../.." the first ".." cancels "a" and the second remains. An empty
  // result becomes ".".
  const std::pair<std::string_view, std::string_view> clean[] = {
      {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"./", "."},         {"/api/", "/api"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPaths("/cliente", "/listar"), "/cliente/listar");
  EXPECT_EQ(JoinPaths("/imovel", "/buscar/:id"), "/imovel/buscar/:id");
  EXPECT_EQ(JoinPaths("/g", "/x/"), "/g/x/");
  EXPECT_EQ(JoinPaths("/g", ""), "/g");
  EXPECT_EQ(HtmlEscape(R"(/a?x=<1>&y="2"&z='3')"),
            "/a?x=&lt;1&gt;&amp;y=&#34;2&#34;&amp;z=&#39;3&#39;");
}

// Builds a new table for each test, with two exact routes and two that end in a parameter. The
// last argument of Add is the number that Find reports back as the route.
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(table.Add("POST", "/Login", 0));
    ASSERT_TRUE(table.Add("GET", "/cliente/listar", 1));
    ASSERT_TRUE(table.Add("GET", "/imovel/buscar/:id", 2));
    ASSERT_TRUE(table.Add("POST", "/funcionario/atualizar/:id", 3));
  }
  RouteTable table;
};

TEST_F(RouteTableTest, MatchesExactMethodAndSegments) {
  struct Case {
    std::string_view method, path;
    int route;  // -1: no match
    std::string_view id;
  };
  // Paths and methods match by exact letter case, and slashes count. A parameter takes exactly one
  // non-empty segment, so "/imovel/buscar/" and "/imovel/buscar/1/2" fail while a single space is
  // accepted as an id.
  const Case cases[] = {
      {"POST", "/Login", 0, ""},
      {"POST", "/login", -1, ""},
      {"GET", "/Login", -1, ""},
      {"post", "/Login", -1, ""},
      {"GET", "/cliente/listar", 1, ""},
      {"GET", "/cliente/listar/", -1, ""},
      {"GET", "//cliente/listar", -1, ""},
      {"GET", "/cliente", -1, ""},
      {"GET", "/", -1, ""},
      {"GET", "/imovel/buscar/12", 2, "12"},
      {"GET", "/imovel/buscar/", -1, ""},
      {"GET", "/imovel/buscar/1/2", -1, ""},
      {"GET", "/imovel/buscar/ ", 2, " "},
      {"POST", "/funcionario/atualizar/abc", 3, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const auto match = table.Find(c.method, c.path);
    // ASSERT leaves the test on a mismatch, so the lines below read the match only where one was
    // wanted and found.
    ASSERT_EQ(match.has_value(), c.route >= 0);
    if (!match) continue;
    EXPECT_EQ(match->route, static_cast<size_t>(c.route));
    if (!c.id.empty()) {
      EXPECT_EQ(match->params, (PathParams{{"id", std::string(c.id)}}));
    }
  }
}

TEST_F(RouteTableTest, TrailingSlashAlternativeAndDuplicates) {
  EXPECT_EQ(table.TrailingSlashAlternative("GET", "/cliente/listar/"), "/cliente/listar");
  EXPECT_EQ(table.TrailingSlashAlternative("GET", "/imovel/buscar/7/"), "/imovel/buscar/7");
  EXPECT_EQ(table.TrailingSlashAlternative("POST", "/Login/"), "/Login");
  // Without its slash this is "/imovel/buscar", which lacks the id segment; the next path fails
  // the other way round, since adding a slash gives an empty id.
  EXPECT_FALSE(table.TrailingSlashAlternative("GET", "/imovel/buscar/"));
  EXPECT_FALSE(table.TrailingSlashAlternative("GET", "/imovel/buscar"));
  // The alternative has to exist for the same method, and only one slash is taken off, so a
  // doubled one still leaves a path that matches nothing.
  EXPECT_FALSE(table.TrailingSlashAlternative("POST", "/cliente/listar/"));
  EXPECT_FALSE(table.TrailingSlashAlternative("GET", "/cliente/listar//"));
  EXPECT_FALSE(table.Add("GET", "/cliente/listar", 9));
  EXPECT_FALSE(table.Add("GET", "cliente", 9));
}

TEST(TrailingSlashRedirect, TargetsLocationsAndBodies) {
  struct Case {
    RedirectRequest request;
    int status;
    std::string_view new_path, target, location;
  };
  // GET is moved with 301 and POST with 307, which obliges the client to repeat method and body.
  // The forwarded prefix is cleaned before it is filtered: "/a_b<c>//d/.." becomes "/a_b<c>" and
  // then "/abc". Joining it leaves a double slash in new_path and target, which location no longer
  // has.
  const Case cases[] = {
      {{"GET", "/cliente/listar/", "", false, ""},
       301,
       "/cliente/listar",
       "/cliente/listar",
       "/cliente/listar"},
      {{"GET", "/cliente/listar/", "", true, "x=1"},
       301,
       "/cliente/listar",
       "/cliente/listar?x=1",
       "/cliente/listar?x=1"},
      {{"POST", "/cliente/cadastrar/", "", false, ""},
       307,
       "/cliente/cadastrar",
       "/cliente/cadastrar",
       "/cliente/cadastrar"},
      {{"GET", "/a", "", false, ""}, 301, "/a/", "/a/", "/a/"},
      {{"GET", "/cliente/listar/", "/api/v1/", false, ""},
       301,
       "/api/v1//cliente/listar",
       "/api/v1//cliente/listar",
       "/api/v1/cliente/listar"},
      {{"GET", "/cliente/listar/", "/a_b<c>//d/..", false, ""},
       301,
       "/abc//cliente/listar",
       "/abc//cliente/listar",
       "/abc/cliente/listar"},
      {{"GET", "/cliente/listar/", "//evil.example", false, ""}, 301, "/evil.example", "", ""},
      {{"GET", "/cliente/listar/", ".", false, ""},
       301,
       "/cliente/listar",
       "/cliente/listar",
       "/cliente/listar"},
      {{"GET", "/x y/", "", true, "q=\xC3\xA9"},
       301,
       "/x y",
       "/x%20y?q=\xC3\xA9",
       "/x%20y?q=%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request.path) + " prefix " +
                 std::string(c.request.forwarded_prefix));
    const Redirect r = TrailingSlashRedirect(c.request);
    EXPECT_EQ(r.status, c.status);
    // An empty target marks the row whose status and location alone are compared.
    if (c.target.empty()) {
      // "//evil.example" cleans to "/evil.example", whose dot is filtered out.
      EXPECT_EQ(r.location, "/evilexample/cliente/listar");
      continue;
    }
    EXPECT_EQ(r.new_path, c.new_path);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.location, c.location);
  }
  // The debug line shows what is sent, not the path before cleaning.
  const Redirect prefixed = TrailingSlashRedirect({"GET", "/cliente/listar/", "/api", false, ""});
  EXPECT_EQ(prefixed.sent_path, "/api/cliente/listar");
  EXPECT_EQ(prefixed.location, "/api/cliente/listar");
  const Redirect get = TrailingSlashRedirect({"GET", "/c/", "", true, "a=1&b=<2>"});
  EXPECT_EQ(get.body, "<a href=\"/c?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(TrailingSlashRedirect({"PUT", "/c/", "", false, ""}).body, "");
}

TEST(ClientAddress, ForwardingHeadersCountOnlyFromTrustedPeers) {
  const TrustedProxies local = *TrustedProxies::Parse("127.0.0.1, ::1, 10.0.0.0/8, fd00::/8");
  const TrustedProxies all = *TrustedProxies::Parse("*");
  struct Case {
    std::string_view peer, xff, real_ip;
    const TrustedProxies* trusted;
    std::string_view want;
  };
  // A bad entry at the end of a trusted peer's xff list, or the empty one after a final comma,
  // discards the list, and the answer falls back to real_ip or else to the peer. An untrusted peer
  // has both headers ignored. An IPv4 address mapped into IPv6 counts as the IPv4 one, and a peer
  // that is no address gives an empty answer even under "*".
  const Case cases[] = {
      {"127.0.0.1", "", "", &local, "127.0.0.1"},
      {"127.0.0.1", "203.0.113.7", "", &local, "203.0.113.7"},
      {"127.0.0.1", " 203.0.113.7 , 10.1.1.1,::1 ", "", &local, "203.0.113.7"},
      {"127.0.0.1", "203.0.113.7, bogus", "198.51.100.2", &local, "198.51.100.2"},
      {"127.0.0.1", "203.0.113.7,", "", &local, "127.0.0.1"},
      {"10.9.8.7", "2001:db8::1", "", &local, "2001:db8::1"},
      {"fd12::5", "203.0.113.7", "", &local, "203.0.113.7"},
      {"192.0.2.1", "203.0.113.7", "198.51.100.2", &local, "192.0.2.1"},
      {"192.0.2.1", "203.0.113.7", "", &all, "203.0.113.7"},
      {"::ffff:127.0.0.1", "203.0.113.7", "", &local, "203.0.113.7"},
      {"::ffff:192.0.2.1", "", "", &local, "192.0.2.1"},
      {"not-an-ip", "203.0.113.7", "", &all, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " | " + std::string(c.xff) + " | " + std::string(c.real_ip));
    EXPECT_EQ(ClientAddress(c.peer, c.xff, c.real_ip, *c.trusted), c.want);
  }
}

TEST(Framing, OnlyOneChunkedCodingIsTaken) {
  using Codings = std::vector<std::string_view>;
  // The whole field value is compared, so "gzip, chunked" and "chunked," are refused although they
  // hold the word. Version 10 with a lone "chunked" is the one row that closes without a refusal.
  const struct {
    int version;
    Codings codings;
    bool content_length;
    bool refused, close_after;
  } cases[] = {
      {11, {}, true, false, false},
      {11, {"chunked"}, false, false, false},
      {11, {" Chunked\t"}, false, false, false},
      {10, {"chunked"}, false, false, true},
      {11, {"chunked"}, true, true, true},
      {11, {"gzip"}, true, true, true},
      {11, {"gzip, chunked"}, false, true, true},
      {11, {"chunked,"}, false, true, true},
      {11, {"chunked", "chunked"}, false, true, true},
  };
  for (const auto& c : cases) {
    const FramingVerdict v = CheckFraming(c.version, c.codings, c.content_length);
    EXPECT_EQ(v.refusal.has_value(), c.refused) << (c.codings.empty() ? "" : c.codings[0]);
    EXPECT_EQ(v.close_after, c.close_after) << (c.codings.empty() ? "" : c.codings[0]);
  }
  // The only LF has its CR, and the rest is a line still arriving, so there is nothing to refuse
  // yet.
  EXPECT_FALSE(CheckChunkLines("\r\n5;a=b\r", 64));
  EXPECT_EQ(CheckChunkLines("5\nhello", 64)->status, 400);
  EXPECT_EQ(CheckChunkLines("\n", 64)->status, 400);
  // The first line ends properly, but 6 bytes before the filler and 64 of it make 70, over the
  // limit of 64.
  EXPECT_EQ(CheckChunkLines("0\r\nX: " + std::string(64, 'y'), 64)->status, 431);
}

TEST(AccessLine, Layout) {
  const std::vector<std::string> errors = {"first", "second"};
  AccessEntry e{.end_time = 0,
                .status = 404,
                .latency = 12500ns,
                .client_address = "127.0.0.1",
                .method = "GET",
                .path = "/a \"b\"",
                .raw_query = "x=1",
                .errors = nullptr,
                .colored = false,
                .request_id = "",
                .request_id_in_text = false,
                .bytes_sent = 0,
                .subject = {}};
  // The expected line borrows its stamp from FormatLogTime, so this test pins the layout around
  // the time and not the time itself.
  const std::string time = FormatLogTime(0);
  EXPECT_EQ(FormatAccessLine(e),
            "[api] " + time +
                " | 404 |        12.5\u00B5s |       127.0.0.1 | GET      \"/a \\\"b\\\"?x=1\"\n");
  e.errors = &errors;
  e.colored = true;
  e.status = 200;
  e.method = "POST";
  e.raw_query = "";
  // 61.5s is shown as "1m1s": a latency this long loses its fraction in the log, which
  // FormatDuration would keep. The column stays 13 characters wide, and the micro sign above takes
  // one place in it.
  e.latency = 61s + 500ms;
  EXPECT_EQ(FormatAccessLine(e),
            "[api] " + time +
                " |\x1b[97;42m 200 \x1b[0m|          1m1s |       127.0.0.1 |\x1b[97;46m "
                "POST    \x1b[0m \"/a \\\"b\\\"\"\nError #01: first\nError #02: second\n");
}

TEST(AccessLine, RequestIdOnlyWhenAskedFor) {
  AccessEntry e{.end_time = 0,
                .status = 200,
                .latency = 1ms,
                .client_address = "127.0.0.1",
                .method = "GET",
                .path = "/x",
                .raw_query = "",
                .errors = nullptr,
                .colored = false,
                .request_id = "abc-1",
                .request_id_in_text = false,
                .bytes_sent = 0,
                .subject = {}};
  const std::string plain = FormatAccessLine(e);
  EXPECT_TRUE(plain.ends_with(" GET      \"/x\"\n")) << plain;
  e.request_id_in_text = true;
  // The suffix goes before the newline, so the expected text drops the last character of the plain
  // line and adds it again after the id.
  EXPECT_EQ(FormatAccessLine(e), plain.substr(0, plain.size() - 1) + " | id=abc-1\n");
  e.request_id = "";
  EXPECT_EQ(FormatAccessLine(e), plain);
  e.subject = "12";
  EXPECT_EQ(FormatAccessLine(e), plain.substr(0, plain.size() - 1) + " | sub=\"12\"\n")
      << "a bearer token's subject, never the token";
}

TEST(RequestId, CallersIdsAreKeptOnlyWhenSane) {
  // An id is kept when it has 1 to kMaxRequestIdLength characters, all visible ASCII; "!" and "~"
  // are the two ends of that range. The row with the NUL passes a length, since the literal alone
  // would end at "a".
  const std::pair<std::string, bool> cases[] = {
      {"abc-123", true},
      {"!~\"\\|:", true},
      {std::string(kMaxRequestIdLength, 'a'), true},
      {std::string(kMaxRequestIdLength + 1, 'a'), false},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [id, sane] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(IsSaneRequestId(id), sane);
    // A refused id must be replaced by a different one, so equality with the input is expected
    // exactly when it is sane.
    EXPECT_EQ(RequestIdFor(id) == id, sane);
  }
}

TEST(RequestId, MadeIdsAreHexAndDoNotRepeatAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20'000;
  // Sized before the threads start, so the reference each thread holds stays valid; each writes
  // only to its own vector and needs no lock.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < kEach; ++i) ids.push_back(NewRequestId());
    });
  }
  for (std::thread& t : threads) t.join();
  // One set takes all 4 x 20,000 = 80,000 ids, so a repeat between threads fails at insert just
  // like one within a thread.
  std::set<std::string> seen;
  for (const auto& ids : made) {
    for (const std::string& id : ids) {
      ASSERT_EQ(id.size(), 32u);
      ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
  }
}

TEST(AccessLine, Colors) {
  // Informational and redirect codes share one color. Methods are matched by exact case, so "get"
  // falls through to the plain reset sequence.
  EXPECT_EQ(StatusColor(204), "\x1b[97;42m");
  EXPECT_EQ(StatusColor(101), "\x1b[90;47m");
  EXPECT_EQ(StatusColor(301), "\x1b[90;47m");
  EXPECT_EQ(StatusColor(404), "\x1b[90;43m");
  EXPECT_EQ(StatusColor(500), "\x1b[97;41m");
  EXPECT_EQ(MethodColor("HEAD"), "\x1b[97;45m");
  EXPECT_EQ(MethodColor("OPTIONS"), "\x1b[90;47m");
  EXPECT_EQ(MethodColor("get"), "\x1b[0m");
}

// A chain that records the order in which its members run.
TEST(RequestContext, NextAndAbortOrder) {
  std::string trace;
  const Chain chain = {
      [&](Context& c) {
        trace += "a<";
        // Next runs the rest of the chain before it returns, so ">a" comes after "b". Abort stops
        // the member that has not started, but the first still finishes.
        c.Next();
        trace += ">a";
      },
      [&](Context& c) {
        trace += "b";
        c.Abort();
      },
      [&](Context&) { trace += "c"; },
  };
  Request request;
  RequestContext context(request, chain, {}, 200);
  context.Run();
  EXPECT_EQ(trace, "a<b>a");

  trace.clear();
  // Neither member calls Next, yet both run, because Run goes on to the next member by itself.
  // With no answer given, the status stays the one passed to the constructor.
  const Chain passing = {[&](Context&) { trace += "x"; }, [&](Context&) { trace += "y"; }};
  RequestContext second(request, passing, {}, 404);
  second.Run();
  EXPECT_EQ(trace, "xy");
  EXPECT_EQ(second.StatusCode(), 404);
  EXPECT_FALSE(second.Written());
}

TEST(RequestContext, FirstAnswerWinsAndHeadersStay) {
  Request request;
  const Chain none;
  RequestContext c(request, none, {{"id", "7"}}, 200);
  EXPECT_EQ(c.Param("id"), "7");
  EXPECT_EQ(c.Param("other"), "");
  // Header names are compared without case, so the second call replaces the value instead of
  // adding a field.
  c.SetHeader("x-one", "1");
  c.SetHeader("X-One", "2");
  c.Respond(201, "text/plain", "first");
  // The first answer is final: later ones change neither status nor body, and a header set
  // afterwards is not added.
  c.Respond(500, "text/html", "second");
  c.RespondEmpty(204);
  c.SetHeader("X-Late", "ignored");
  EXPECT_EQ(c.answer().status, 201);
  EXPECT_EQ(c.answer().body, "first");
  EXPECT_EQ(c.answer().headers, (HeaderList{{"X-One", "2"}, {"Content-Type", "text/plain"}}));
}

TEST(Request, HeadHidesAuthorization) {
  Request r;
  r.method = "POST";
  r.target = "/Login?x";
  // The lower-case spelling is recognised too and kept; only the value becomes "*".
  r.headers = {{"Host", "h"}, {"authorization", "Bearer secret"}, {"X-A", "1"}};
  EXPECT_EQ(r.Head(), "POST /Login?x HTTP/1.1\r\nHost: h\r\nauthorization: *\r\nX-A: 1\r\n\r\n");
}

TEST(Wire, AnswerBytes) {
  Answer a;
  a.status = 404;
  a.SetHeader("Content-Type", "text/plain");
  // CR and LF each become a space, so the value cannot start a header of its own. The next name
  // holds a space, which no header name may, and the field is left out.
  a.SetHeader("X-Bad", "line\r\nInjected: yes");
  a.SetHeader("bad name", "dropped");
  a.body = "404 page not found";
  const std::string date = HttpDate(std::time(nullptr));
  std::string bytes = SerializeAnswer(a, {});
  EXPECT_TRUE(bytes.starts_with(
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Bad: line  Injected: yes\r\n"
      "Content-Length: 18\r\nDate: "))
      << bytes;
  EXPECT_TRUE(bytes.ends_with(" GMT\r\n\r\n404 page not found")) << bytes;

  EXPECT_TRUE(SerializeAnswer(a, {.version = 11, .keep_alive = true, .head_request = true})
                  .ends_with("GMT\r\n\r\n"));
  // Persistence is the default in 1.1 but not in 1.0, so 1.1 has to announce the close and 1.0 the
  // keep-alive.
  EXPECT_NE(
      SerializeAnswer(a, {.version = 11, .keep_alive = false}).find("\r\nConnection: close\r\n"),
      std::string::npos);
  EXPECT_NE(SerializeAnswer(a, {.version = 10, .keep_alive = true})
                .find("\r\nConnection: keep-alive\r\n"),
            std::string::npos);

  // A 204 may carry no content, so the body set here is left out, and Date follows the status line
  // directly with no Content-Length between.
  Answer empty;
  empty.status = 204;
  empty.body = "dropped";
  bytes = SerializeAnswer(empty, {});
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 204 No Content\r\nDate: ")) << bytes;
  EXPECT_TRUE(bytes.ends_with("GMT\r\n\r\n")) << bytes;

  // 42 is outside the range of status codes and goes out as 500.
  empty.status = 42;
  EXPECT_TRUE(SerializeAnswer(empty, {}).starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(RecoveryReport, Layout) {
  const std::string report = RecoveryReport(0, "GET / HTTP/1.1\r\n\r\n", "boom", "stack\n");
  const std::string time = FormatLogTime(0);
  // The date fills positions 0 to 9, and leaving out 10 and 11 keeps a single space before the
  // time.
  const std::string prefix_time = time.substr(0, 10) + time.substr(12);  // without " -"
  EXPECT_EQ(report, "\n\n\x1b[31m" + prefix_time + " [Recovery] " + time +
                        " panic recovered:\nGET / HTTP/1.1\r\n\r\n\nboom\nstack\n\x1b[0m\n");
  EXPECT_EQ(RecoveryReport(0, "", "boom", "stack\n"),
            "\n\n\x1b[31m" + prefix_time + " [Recovery] " + time +
                " panic recovered:\nboom\nstack\n\x1b[0m\n");
}

TEST(RecoveryReport, StackListingNamesThisTest) {
  const std::string listing = StackListing();
  // The file name comes from debug information, so the test binary has to be built with it.
  EXPECT_NE(listing.find("http_unit_test.cpp:"), std::string::npos) << listing;
  EXPECT_NE(listing.find("StackListingNamesThisTest"), std::string::npos) << listing;
  // StackListing skips one frame, its own, so the listing starts at the caller.
  EXPECT_EQ(listing.find("api::http::StackListing"), std::string::npos) << listing;
}

TEST(ScanHead, ReadsWhatARefusedHeadHolds) {
  struct Case {
    std::string raw, method, target, origin, host, request_id = "";
  };
  // The first of a repeated field counts, and its spaces are trimmed. A line without a colon is
  // passed over, and reading stops at the blank line, so an Origin in the body is not taken. A
  // first line that is no request line can still be read as a header.
  const Case cases[] = {
      {"POST /a?b HTTP/1.1\r\nhost: x\r\norigin:  http://o \r\nOrigin: http://second\r\n"
       "x-request-id: r-1\r\nX-Request-Id: r-2\r\n\r\n",
       "POST", "/a?b", "http://o", "x", "r-1"},
      {"GET /x HTTP/1.1\r\nNo colon\r\nOrigin: null\r\nX-Big: aaaa", "GET", "/x", "null", ""},
      {"GET /x HTTP/1.1\r\nHost: a\r\n\r\nOrigin: http://in-the-body\r\n", "GET", "/x", "", "a"},
      {"Origin: http://o\r\nHost: h\r\nX-Big: aaa", "", "", "http://o", "h"},
      {"GARBAGE", "", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const RefusedHead head = ScanHead(c.raw);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.origin, c.origin);
    EXPECT_EQ(head.host, c.host);
    EXPECT_EQ(head.request_id, c.request_id);
  }
  EXPECT_EQ(RefusalBody("bad \"x\"\n"), R"({"message":"bad \"x\"\n"})");
}

TEST(FailureLine, NamesTheCauseOnOneLine) {
  Request request;
  request.method = "POST";
  request.path = "/cliente/cadastrar";
  struct Case {
    int status;
    std::string body, fault;
    std::vector<std::string> errors;
    std::string line;
  };
  const std::string head = "[api] [ERROR] 500 POST \"/cliente/cadastrar\": ";
  const Case cases[] = {
      {400, R"({"message":"EOF"})", "", {}, ""},
      {200, "", "", {"cannot write"}, ""},
      {500, R"({"message":"duplicate key\nDETAIL: \"a\" \u003c b"})", "", {},
       head + "duplicate key\\nDETAIL: \"a\" < b\n"},
      {500, "", "null pointer", {}, head + "panic recovered: null pointer\n"},
      {500, "", "", {"json: unsupported value: NaN", "second"},
       head + "json: unsupported value: NaN; second\n"},
      {500, R"({"message":"a","b":"c"})", "", {}, head + "no cause was given\n"},
      {503, R"({"message":"server busy, try again later"})", "", {},
       "[api] [ERROR] 503 POST \"/cliente/cadastrar\": server busy, try again later\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + c.fault);
    Answer answer;
    answer.status = c.status;
    answer.body = c.body;
    EXPECT_EQ(FailureLine(request, answer, c.fault, c.errors), c.line);
  }
  request.path = "/a\nb";
  Answer answer;
  answer.status = 500;
  EXPECT_EQ(FailureLine(request, answer, "", {}),
            "[api] [ERROR] 500 POST \"/a\\nb\": no cause was given\n");
  // The id is placed before the colon, and only when the request has one.
  request.id = "r-7";
  EXPECT_EQ(FailureLine(request, answer, "", {}),
            "[api] [ERROR] 500 POST \"/a\\nb\" id=r-7: no cause was given\n");
}

}  // namespace
}  // namespace api::http
