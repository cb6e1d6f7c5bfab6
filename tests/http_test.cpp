// The HTTP engine and the route table, black-box: the real service for routing, redirects,
// cross-origin headers, access lines and start-up; a test-only server built from the same engine
// for faults, slow handlers and malformed input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "tests/support/api_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ApiProcess;
using testsupport::ConnectWithSmallWindow;
using testsupport::Headers;
using testsupport::HttpClient;
using testsupport::ProcessOptions;
using testsupport::Response;

// No database answers here: handlers that get that far fail fast with a JSON 500.
const std::vector<std::pair<std::string, std::optional<std::string>>> kNoDatabase = {
    {"DB_HOST", "127.0.0.1"},
    {"DB_PORT", "1"},
    {"DB_USER", "u"},
    {"DB_NAME", "d"},
    {"DB_PASSWORD", "p"},
};

// The extra settings are appended after the base ones, so a name given in both, such as
// DB_PASSWORD, stands twice in the list with the caller's value last. A nullopt value, as in
// {"PORT", std::nullopt}, is how tests start the service without that variable.
ProcessOptions ServiceOptions(
    std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
  ProcessOptions options;
  options.env = kNoDatabase;
  options.env.insert(options.env.end(), extra.begin(), extra.end());
  return options;
}

// A transport failure is recorded without ending the test, and an empty Response is returned, so
// loops over many cases go on and the caller's own checks on status or headers then fail as well.
// Use the client directly where a failed request must stop the test.
Response MustRequest(HttpClient& client, std::string_view method, std::string_view target,
                     const Headers& headers = {}, std::string_view body = "") {
  auto res = client.Request(method, target, headers, body);
  EXPECT_TRUE(res) << method << " " << target << ": " << res.error().text;
  return res.value_or(Response{});
}

// Collects the header lines of the cross-origin policy so that a test can compare the whole set at
// once: a missing, extra or changed line all break the equality. Vary is gathered too, though no
// expected set has it, so an answer that starts to send Vary is noticed. Names are compared with
// their case as received.
std::set<std::string> CorsHeaderLines(const Response& res) {
  std::set<std::string> out;
  for (const auto& [name, value] : res.header_lines) {
    if (name.starts_with("Access-Control-") || name == "Vary") out.insert(name + ": " + value);
  }
  return out;
}

// The set for ordinary cross-origin answers, refusals of the engine included. The origin is
// answered with "*", not echoed.
const std::set<std::string> kNormalSet = {
    "Access-Control-Allow-Credentials: true",
    "Access-Control-Expose-Headers: Content-Length,X-Request-Id,Etag,Link",
    "Access-Control-Allow-Origin: *",
};
// The set for a preflight. It is fixed: a preflight that asks for PATCH or for X-Custom still gets
// exactly these methods and headers.
const std::set<std::string> kPreflightSet = {
    "Access-Control-Allow-Credentials: true",
    "Access-Control-Allow-Methods: GET,POST,PUT,DELETE,OPTIONS",
    "Access-Control-Allow-Headers: Origin,Content-Type,Accept,Authorization,X-Request-Id,If-None-Match",
    "Access-Control-Allow-Origin: *",
};

// The closing line feed pins the end of the line, so "/nada" does not match "/nada/aqui", and the
// leading space and quote pin its start. It fits paths that need no escaping, on servers that do
// not append request ids to their access lines.
std::string QuotedPath(std::string_view path) { return " \"" + std::string(path) + "\"\n"; }

// Whether `text` follows `mask`, where "0" stands for any digit and other characters for
// themselves.
bool FitsMask(std::string_view text, std::string_view mask) {
  // Only a prefix is checked: a text longer than the mask may go on with anything, while a shorter
  // one fails here before the loop could read past its end.
  if (text.size() < mask.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    // The conditional yields whether this character is wrong: under a "0" a non-digit is, under
    // anything else a different character is. The cast matters because isdigit is undefined for
    // negative char values, which UTF-8 bytes can be.
    if (mask[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != mask[i])
      return false;
  }
  return true;
}

// 21 characters long. Tests use its size to step over the time in a line, so a change to the
// layout has to be made here only.
constexpr std::string_view kLogTimeMask = "0000/00/00 - 00:00:00";

// The access line of `method` on `quoted` (the path and query as the line escapes them), cut at
// its first four "|": {"[api] <time> ", " 404 ", " <latency> ", " <client> ", " GET      \"/x\""}.
// Empty when there is no such line.
std::vector<std::string> AccessLine(const std::string& out, std::string_view method,
                                    std::string_view quoted) {
  std::string method_column(method);
  // The method column is at least 7 wide: "GET" is padded with four blanks, and the two blanks in
  // front of the quote make six in total. A longer method name is kept whole, since the size is
  // then the name's own.
  method_column.resize(std::max<size_t>(7, method.size()), ' ');
  const std::string tail = " " + method_column + "  \"" + std::string(quoted) + "\"";
  size_t start = 0;
  // Looks at complete lines only. A last line whose line feed has not arrived yet is passed over,
  // so callers wait for the line, or for a later one on the same connection, before they read the
  // output.
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(out.data() + start, end - start);
    // A cheap test first: the line must be an access line and end in exactly this method and path.
    // A line with " | id=..." after the path does not qualify.
    if (!line.starts_with("[api] ") || !line.ends_with(tail)) continue;
    std::vector<std::string> parts;
    size_t from = 0;
    // Only four bars are split on, so a "|" inside the path or query stays in the fifth part
    // instead of shifting the columns.
    for (int i = 0; i < 4; ++i) {
      const size_t bar = line.find('|', from);
      if (bar == std::string_view::npos) break;
      parts.emplace_back(line.substr(from, bar - from));
      from = bar + 1;
    }
    parts.emplace_back(line.substr(from));
    // Comparing the whole fifth part rejects a line that merely ends like the wanted one, for
    // example because its own path contains the same text. The first line that fits is returned,
    // so a path used by several tests on a shared process yields the oldest line.
    if (parts.size() == 5 && parts[4] == tail) return parts;
  }
  return {};
}

std::string StatusOf(const std::vector<std::string>& line) {
  // The text for a missing line can equal no status, so a comparison with " 404 " fails with a
  // readable message. The status keeps the blanks around it.
  return line.size() == 5 ? line[1] : "(no line)";
}

// ---- The service, in debug mode ----

class ServiceHttpTest : public ::testing::Test {
 protected:
  // One process serves the whole suite. Its output therefore piles up across tests: a search of
  // Stdout() also sees lines that earlier tests caused, which is why tests need paths of their own
  // when they look for an absence or a fresh line.
  static void SetUpTestSuite() {
    api_ = new ApiProcess(ServiceOptions());
    ASSERT_TRUE(api_->WaitReady()) << api_->Stdout() << api_->Stderr();
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }

  // Sends a harmless request on `client` and waits for its access line: every access line of
  // the requests sent before it on that connection is written by then.
  static void Flush(HttpClient& client) {
    // The counter lives as long as the test program, so no flush path is used twice. With a
    // repeated path the wait would be satisfied at once by the old line still in the output, and
    // nothing would have been flushed.
    static int counter = 0;
    const std::string path = "/flush-" + std::to_string(++counter);
    MustRequest(client, "GET", path);
    // A timeout here ends only this helper, not the test that called it. The test goes on with
    // whatever output there is.
    ASSERT_TRUE(api_->WaitStdout(QuotedPath(path)));
  }

  static ApiProcess* api_;
};

ApiProcess* ServiceHttpTest::api_ = nullptr;

TEST_F(ServiceHttpTest, DebugStartUpLines) {
  const std::string out = api_->Stdout();
  // The route list is matched as one block, so its order, its column widths and the lines right
  // after it are all part of the check. The path column is 25 wide: "/Login" is padded, while
  // "/funcionario/atualizar/:id" has 26 characters and pushes the arrow one place to the right. A
  // new route needs its line here in registration order.
  const std::string routes =
      "[api-debug] POST   /Login                    --> api::controllers::Login (4 handlers)\n"
      "[api-debug] POST   /funcionario/cadastro     --> api::controllers::CadastrarFuncionario (4 "
      "handlers)\n"
      "[api-debug] GET    /funcionario/todos        --> api::controllers::BuscarTodosFuncionarios "
      "(4 handlers)\n"
      "[api-debug] POST   /funcionario/atualizar/:id --> api::controllers::AtualizarFuncionario (4 "
      "handlers)\n"
      "[api-debug] POST   /condominio/cadastrar     --> api::controllers::CadastrarCondominio (4 "
      "handlers)\n"
      "[api-debug] GET    /condominio/listar        --> api::controllers::ListarTodosCondominios "
      "(4 handlers)\n"
      "[api-debug] POST   /cliente/cadastrar        --> api::controllers::CadastrarCliente (4 "
      "handlers)\n"
      "[api-debug] GET    /cliente/listar           --> api::controllers::ListarTodosClientes (4 "
      "handlers)\n"
      "[api-debug] POST   /imovel/cadastrar         --> api::controllers::CadastrarImovel (4 "
      "handlers)\n"
      "[api-debug] GET    /imovel/listar            --> api::controllers::ListarTodosImoveis (4 "
      "handlers)\n"
      "[api-debug] GET    /imovel/buscar/:id        --> api::controllers::BuscarImovelPorID (4 "
      "handlers)\n"
      "[api-debug] Forwarding headers are believed only from the trusted proxies: 127.0.0.1, ::1 "
      "(TRUSTED_PROXIES)\n"
      "[api-debug] Environment variable PORT=\"" +
      std::to_string(api_->port()) +
      "\"\n[api-debug] Listening and serving HTTP on :" + std::to_string(api_->port()) + "\n";
  // The banner is the first thing printed, before any debug line.
  EXPECT_TRUE(out.starts_with("Rodando...\n[api-debug] [WARNING] ")) << out;
  EXPECT_NE(out.find("\n\n[api-debug] [WARNING] Debug mode"), std::string::npos) << out;
  EXPECT_NE(out.find("export API_MODE=release\n"), std::string::npos) << out;
  // The blank line in front of the routes ties them to the end of the debug-mode notice, so
  // nothing can slip in between the two.
  EXPECT_NE(out.find("a .env file cannot set it\n\n" + routes), std::string::npos) << out;
}

TEST_F(ServiceHttpTest, TrailingSlashRedirects) {
  // The expected Location is also the source of the expected HTML body for GET cases.
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string location;
  };
  // GET is redirected with 301, and POST with 307, which obliges the client to repeat the method
  // and body. The path in Location is the decoded one (lis%74ar becomes listar), while the query
  // is passed on as it came (y=%20). A forwarded prefix loses its closing slash, and characters
  // such as "_", "<" and ">" are dropped from it: "/a_b<c>" gives "/abc".
  const Case cases[] = {
      {"GET", "/cliente/listar/", {}, 301, "/cliente/listar"},
      {"GET", "/cliente/listar/?x=1&y=%20", {}, 301, "/cliente/listar?x=1&y=%20"},
      {"POST", "/cliente/cadastrar/", {}, 307, "/cliente/cadastrar"},
      {"GET", "/imovel/buscar/7/", {}, 301, "/imovel/buscar/7"},
      {"POST", "/Login/", {}, 307, "/Login"},
      {"GET", "/cliente/lis%74ar/", {}, 301, "/cliente/listar"},
      {"GET",
       "/cliente/listar/",
       {{"X-Forwarded-Prefix", "/api/v1/"}},
       301,
       "/api/v1/cliente/listar"},
      {"GET", "/cliente/listar/", {{"X-Forwarded-Prefix", "/a_b<c>"}}, 301, "/abc/cliente/listar"},
      {"GET", "/cliente/listar/", {{"Origin", "http://elsewhere.example"}}, 301, "/cliente/listar"},
  };
  HttpClient client(api_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response res = MustRequest(client, c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Location"), c.location);
    // Redirects carry no cross-origin headers, not even in the case that sends a foreign Origin.
    EXPECT_EQ(CorsHeaderLines(res), std::set<std::string>{});
    if (c.method == "GET") {
      EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
      // The link in the body is HTML, so "&" must appear as "&amp;": "?x=1&y=%20" becomes
      // "?x=1&amp;y=%20". The search resumes behind the "&" just handled. Resuming on it would
      // find the same one again and never end.
      std::string href = c.location;
      for (size_t at = href.find('&'); at != std::string::npos; at = href.find('&', at + 1))
        href.insert(at + 1, "amp;");
      EXPECT_EQ(res.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_FALSE(res.Has("Content-Type"));
      EXPECT_EQ(res.body, "");
    }
  }
  // The absence checks below mean something only once the output of the redirected requests is
  // complete.
  Flush(client);
  const std::string out = api_->Stdout();
  for (std::string_view path :
       {"/cliente/listar/", "/cliente/cadastrar/", "/imovel/buscar/7/", "/Login/"}) {
    // A redirected request leaves no access line. The quoted form is searched because the bare
    // path may well occur in the debug lines about the redirect.
    EXPECT_EQ(out.find(QuotedPath(path)), std::string::npos) << path;
  }
  // The left side of the arrow shows the path with its slash already removed, the right side the
  // full Location with the query.
  EXPECT_NE(
      out.find(
          "[api-debug] redirecting request 301: /cliente/listar --> /cliente/listar?x=1&y=%20\n"),
      std::string::npos);
  EXPECT_NE(
      out.find("[api-debug] redirecting request 307: /cliente/cadastrar --> /cliente/cadastrar\n"),
      std::string::npos);
}

TEST_F(ServiceHttpTest, NotFoundAnswers) {
  // Near misses of real routes: another case, another method, a doubled slash, a missing or empty
  // parameter and one segment too many. HEAD is not served by a GET route, and OPTIONS without an
  // Origin is no preflight, so both end as unknown routes.
  const std::pair<std::string, std::string> cases[] = {
      {"POST", "/login"},
      {"GET", "/Login"},
      {"HEAD", "/cliente/listar"},
      {"PUT", "/cliente/cadastrar"},
      {"DELETE", "/cliente/listar"},
      {"GET", "/"},
      {"GET", "//cliente/listar"},
      {"GET", "/cliente"},
      {"GET", "/imovel/buscar/"},
      {"GET", "/imovel/buscar"},
      {"OPTIONS", "/cliente/cadastrar"},
      {"GET", "/imovel/buscar/1/2"},
  };
  HttpClient client(api_->port());
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(method + " " + path);
    const Response res = MustRequest(client, method, path);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain");
    // 18 is the length of "404 page not found". The HEAD answer announces the same length although
    // it has no body.
    EXPECT_EQ(res.Header("Content-Length"), "18");
    EXPECT_EQ(res.body, method == "HEAD" ? "" : "404 page not found");
    EXPECT_EQ(CorsHeaderLines(res), std::set<std::string>{});
  }
  Flush(client);
  const std::string out = api_->Stdout();
  for (const auto& [method, path] : cases) {
    // Unlike redirects, unknown routes are logged under the exact method and path that were asked
    // for.
    EXPECT_EQ(StatusOf(AccessLine(out, method, path)), " 404 ") << method << " " << path;
  }
}

TEST_F(ServiceHttpTest, RoutesMatchThePercentDecodedPath) {
  HttpClient client(api_->port());
  // "%74" is "t" and must be decoded for the route to match. "%32" in the query is left as it is,
  // which the access line checked below shows.
  const Response listed = MustRequest(client, "GET", "/cliente/lis%74ar?page=%32");
  // With no database behind it the handler itself fails, so the test asks only that the route was
  // found and answered in JSON.
  EXPECT_NE(listed.status, 404);
  EXPECT_EQ(listed.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(listed.body.starts_with("{")) << listed.body;
  Flush(client);
  EXPECT_NE(api_->Stdout().find(QuotedPath("/cliente/listar?page=%32")), std::string::npos);

  // "%7" is a cut-off escape. It gets a connection of its own because the refusal closes the
  // connection it came on.
  HttpClient bad(api_->port());
  const Response res = MustRequest(bad, "GET", "/cliente/lis%7");
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(bad.WaitClosed());
}

TEST_F(ServiceHttpTest, CrossOriginHeaderSets) {
  // The client's own view of the service's address. An Origin with exactly this host and port is
  // the same origin, whether it says http or https.
  const std::string self = "127.0.0.1:" + std::to_string(api_->port());
  struct Case {
    std::string method, path;
    Headers headers;
    int status;
    std::set<std::string> cors;
  };
  // Same origin is decided by comparing text, not addresses: "localhost" with the right port
  // counts as foreign, and so does "null". A missing or empty Origin turns the policy off. A
  // foreign OPTIONS is answered 204 even on an unknown path, while one from the same origin goes
  // on to the routes and finds none.
  const Case cases[] = {
      {"GET", "/cliente/listar", {{"Origin", "http://site.example"}}, 500, kNormalSet},
      {"GET", "/cliente/listar", {}, 500, {}},
      {"GET", "/cliente/listar", {{"Origin", ""}}, 500, {}},
      {"GET", "/cliente/listar", {{"Origin", "http://" + self}}, 500, {}},
      {"GET", "/cliente/listar", {{"Origin", "https://" + self}}, 500, {}},
      {"GET",
       "/cliente/listar",
       {{"Origin", "http://localhost:" + std::to_string(api_->port())}},
       500,
       kNormalSet},
      {"GET", "/cliente/listar", {{"Origin", "null"}}, 500, kNormalSet},
      {"GET", "/nada/aqui", {{"Origin", "http://site.example"}}, 404, kNormalSet},
      {"OPTIONS", "/cliente/cadastrar", {{"Origin", "http://site.example"}}, 204, kPreflightSet},
      {"OPTIONS", "/nada/aqui", {{"Origin", "http://site.example"}}, 204, kPreflightSet},
      {"OPTIONS",
       "/cliente/cadastrar",
       {{"Origin", "http://site.example"},
        {"Access-Control-Request-Method", "PATCH"},
        {"Access-Control-Request-Headers", "X-Custom"}},
       204,
       kPreflightSet},
      {"OPTIONS", "/cliente/cadastrar", {{"Origin", "http://" + self}}, 404, {}},
  };
  HttpClient client(api_->port());
  for (const Case& c : cases) {
    // The trace shows the first header as the origin, so Origin has to stay first in every case
    // that has headers.
    SCOPED_TRACE(c.method + " " + c.path +
                 (c.headers.empty() ? "" : " Origin: " + c.headers[0].second));
    const Response res = MustRequest(client, c.method, c.path, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(CorsHeaderLines(res), c.cors);
    // A preflight ends before any handler runs, so it has neither a body nor a content type.
    if (c.status == 204) {
      EXPECT_EQ(res.body, "");
      EXPECT_FALSE(res.Has("Content-Type"));
    }
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found");
    }
  }
  Flush(client);
  EXPECT_EQ(StatusOf(AccessLine(api_->Stdout(), "OPTIONS", "/nada/aqui")), " 204 ");
}

TEST_F(ServiceHttpTest, AccessLineLayout) {
  HttpClient client(api_->port());
  // Each request below has a path that no other test of this suite uses, since the lookups return
  // the first line that fits in the shared output.
  MustRequest(client, "GET", "/nada?x=1&y=\"2\"");
  MustRequest(client, "GET", "/forwarded", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  // X-Forwarded-For holds no address here, so the client is taken from X-Real-IP.
  MustRequest(client, "GET", "/real",
              {{"X-Real-IP", "198.51.100.4"}, {"X-Forwarded-For", "nonsense"}});
  MustRequest(client, "GET", "/caf%C3%A9%0A");
  Flush(client);
  const std::string out = api_->Stdout();
  // Quotes inside the query are written with a backslash, which the lookup has to repeat.
  const std::vector<std::string> plain = AccessLine(out, "GET", "/nada?x=1&y=\\\"2\\\"");
  ASSERT_EQ(plain.size(), 5u) << out;
  EXPECT_TRUE(plain[0].starts_with("[api] ") && FitsMask(plain[0].substr(6), kLogTimeMask))
      << plain[0];
  // 28 characters: 6 for "[api] ", 21 for the time and 1 for the blank before the bar. This shows
  // that nothing follows the time.
  EXPECT_EQ(plain[0].size(), 6 + kLogTimeMask.size() + 1);
  EXPECT_EQ(plain[1], " 404 ");
  // The latency differs from run to run, so only its form is checked: at least one digit and a
  // unit that ends in "s".
  EXPECT_TRUE(plain[2].ends_with("s ") && plain[2].find_first_of("0123456789") != std::string::npos)
      << plain[2];
  EXPECT_EQ(plain[3], "       127.0.0.1 ");
  EXPECT_EQ(AccessLine(out, "GET", "/forwarded").at(3), "     203.0.113.9 ");
  EXPECT_EQ(AccessLine(out, "GET", "/real").at(3), "    198.51.100.4 ");
  // Valid UTF-8 stays readable in the log, while the decoded line feed is escaped, so a path
  // cannot break its line in two.
  EXPECT_NE(out.find("| GET      \"/café\\n\"\n"), std::string::npos) << out;
}

TEST_F(ServiceHttpTest, KeepAliveAndHttp10) {
  HttpClient client(api_->port());
  // Three answers on one client show that an HTTP/1.1 connection is kept open without being asked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MustRequest(client, "GET", "/nada").status, 404);

  HttpClient old(api_->port());
  // HTTP/1.0 has no keep-alive by default and requires no Host header, so this short request is
  // complete and its connection ends after the answer.
  ASSERT_TRUE(old.Send("GET /nada HTTP/1.0\r\n\r\n"));
  auto res = old.Read();
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(old.WaitClosed());

  HttpClient closing(api_->port());
  EXPECT_EQ(MustRequest(closing, "GET", "/nada", {{"Connection", "close"}}).Header("Connection"),
            "close");
  EXPECT_TRUE(closing.WaitClosed());
}

// Every answer names its request: the caller's own id when it is a sane token, otherwise one
// the service made, unique to the request.
TEST_F(ServiceHttpTest, EveryAnswerCarriesTheRequestId) {
  const std::string foreign = "http://page.example";
  // `kept` tells whether the given id must come back unchanged. Otherwise the service has to make
  // one of its own.
  struct Case {
    std::string method, target, given;
    int status;
    bool kept;
    Headers extra = {};
  };
  // 128 characters are still accepted and 129 are not. Blanks and bytes outside ASCII also
  // disqualify an id. The remaining cases show that redirects, failures, preflights and unknown
  // routes carry the id as well.
  const Case cases[] = {
      {"GET", "/nada", "abc-123_x.y:z", 404, true},
      {"GET", "/nada", std::string(128, 'r'), 404, true},
      {"GET", "/nada", std::string(129, 'r'), 404, false},
      {"GET", "/nada", "two words", 404, false},
      {"GET", "/nada", "caf\xc3\xa9", 404, false},
      {"GET", "/nada", "", 404, false},
      {"GET", "/cliente/listar/", "redirected-1", 301, true},
      {"POST", "/cliente/cadastrar/", "redirected-2", 307, true},
      {"GET", "/cliente/listar", "failed-1", 500, true},
      {"OPTIONS", "/cliente/cadastrar", "preflight-1", 204, true, {{"Origin", foreign}}},
      {"GET", "/nada", "cross-1", 404, true, {{"Origin", foreign}}},
  };
  // Gathers the ids made by the service across all cases, each of which uses a new connection, to
  // show that none repeats.
  std::set<std::string> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.given);
    HttpClient client(api_->port());
    Headers headers = c.extra;
    // An empty `given` stands for sending no header at all, not for sending an empty one.
    if (!c.given.empty()) headers.emplace_back("X-Request-Id", c.given);
    const Response res = MustRequest(client, c.method, c.target, headers);
    EXPECT_EQ(res.status, c.status);
    const std::string id = res.Header("X-Request-Id");
    if (c.kept) {
      EXPECT_EQ(id, c.given);
    } else {
      // A generated id is 32 lowercase hexadecimal digits.
      EXPECT_EQ(id.size(), 32u) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      EXPECT_TRUE(made.insert(id).second) << "the same id twice: " << id;
    }
  }
}

// ---- Start-up settings, each with its own process ----

bool PortIsFree(int port) {
  // An IPv6 socket on the unspecified address normally covers IPv4 on Linux as well, so one bind
  // tries both families. Where no such socket can be made, the bind fails too and the port counts
  // as taken, which makes the caller skip its test.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_any;
  // The answer holds for this moment only: the socket is closed again before the service binds,
  // and another process may take the port in between.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The cause of every 5xx answer reaches the operator, not only the client: one line on
// standard error after the access line, without the database password, with the request id the
// client got in X-Request-Id (its own when it sent a sane one). Access lines show the id when
// ACCESS_LOG_REQUEST_ID asks for it.
TEST(ServiceFailures, FiveHundredsNameTheirCauseAndRequestIdOnStandardError) {
  // The password differs from the one in the base settings, so that the later search for it cannot
  // be met or missed because of a one-letter value.
  ApiProcess api(ServiceOptions({{"API_MODE", "release"},
                                 {"DB_PASSWORD", "pw-kept-quiet"},
                                 {"ACCESS_LOG_REQUEST_ID", "true"}}));
  ASSERT_TRUE(api.WaitReady()) << api.Stderr();
  HttpClient client(api.port());
  const Response listed =
      MustRequest(client, "GET", "/cliente/listar?x=1", {{"X-Request-Id", "browser-trace-7"}});
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(listed.Header("X-Request-Id"), "browser-trace-7");
  // This request fails while its path parameter is parsed, before the database is needed, and its
  // id has blanks, so the log must show the generated one that the client received.
  const Response found =
      MustRequest(client, "GET", "/imovel/buscar/abc", {{"X-Request-Id", "not a token"}});
  EXPECT_EQ(found.status, 500);
  const std::string made = found.Header("X-Request-Id");
  EXPECT_EQ(made.size(), 32u) << made;
  // The 400 and the 404 are sent to show that only 5xx answers write to standard error: the exact
  // comparison below leaves no room for a third line.
  EXPECT_EQ(MustRequest(client, "POST", "/cliente/cadastrar", {}, "{").status, 400);
  EXPECT_EQ(MustRequest(client, "GET", "/nothing", {{"X-Request-Id", "n-1"}}).status, 404);
  // Requests on one connection are handled one after another, so once the last access line is out,
  // the failures before it have been reported too.
  ASSERT_TRUE(api.WaitStdout("\"/nothing\" | id=n-1\n"));
  const std::string err = api.Stderr();
  // The error line names the path without its query ("?x=1" is gone), whereas the access line
  // checked further down keeps it.
  EXPECT_EQ(err,
            "[api] [ERROR] 500 GET \"/cliente/listar\" id=browser-trace-7: connecting over tcp to "
            "127.0.0.1:1: connection refused\n"
            "[api] [ERROR] 500 GET \"/imovel/buscar/abc\" id=" +
                made + ": parsing unsigned integer \"abc\": invalid syntax\n");
  EXPECT_EQ(err.find("pw-kept-quiet"), std::string::npos);
  const std::string out = api.Stdout();
  EXPECT_NE(out.find(" \"/cliente/listar?x=1\" | id=browser-trace-7\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" \"/imovel/buscar/abc\" | id=" + made + "\n"), std::string::npos) << out;
}

TEST(ServiceStartUp, PortFromDotEnvAndEnvironment) {
  const int from_file = testsupport::FreePort();
  int from_env = testsupport::FreePort();
  while (from_env == from_file) from_env = testsupport::FreePort();

  // PORT is taken out of the environment, so the .env file is the only place the service can get
  // it from.
  ProcessOptions file_only = ServiceOptions({{"PORT", std::nullopt}});
  file_only.env_file = "PORT=" + std::to_string(from_file) + "\n";
  // The port stands only inside the text of the .env file, so it has to be given here as well for
  // the test to know where to connect.
  file_only.port = from_file;
  ApiProcess a(file_only);
  EXPECT_TRUE(a.WaitReady()) << a.Stderr();
  EXPECT_NE(a.Stdout().find("Environment variable PORT=\"" + std::to_string(from_file) + "\""),
            std::string::npos);

  // Both sources name a port and the environment must win: the file says 1, and the service has to
  // come up on from_env.
  ProcessOptions both = ServiceOptions({{"PORT", std::to_string(from_env)}});
  both.env_file = "PORT=1\n";
  ApiProcess b(both);
  EXPECT_EQ(b.port(), from_env);
  EXPECT_TRUE(b.WaitReady()) << b.Stderr();
}

TEST(ServiceStartUp, DefaultPort8080) {
  // The default port is fixed, so this test cannot pick a free one. On a machine where something
  // else holds it, the test is skipped rather than failed.
  if (!PortIsFree(8080)) GTEST_SKIP() << "port 8080 is in use on this machine";
  ApiProcess api(ServiceOptions({{"PORT", std::nullopt}}));
  EXPECT_EQ(api.port(), 8080);
  ASSERT_TRUE(api.WaitReady()) << api.Stderr();
  EXPECT_NE(api.Stdout().find(
                "[api-debug] Environment variable PORT is undefined. Using port :8080 by default\n"
                "[api-debug] Listening and serving HTTP on :8080\n"),
            std::string::npos);
}

// A service manager restarts a unit that failed: a listen address that cannot be opened ends
// the process with status 1 and says why, in every mode.
TEST(ServiceStartUp, ListenFailuresEndTheProcessWithStatus1) {
  // This instance stays alive until the end of the test and keeps its port occupied for the cases
  // that need a taken one.
  ApiProcess holder(ServiceOptions({{"API_MODE", "release"}}));
  ASSERT_TRUE(holder.WaitReady());
  const std::string taken = std::to_string(holder.port());
  // An empty mode means that API_MODE is not set, which is debug mode. `error` is the beginning of
  // the expected message, not all of it.
  struct Case {
    std::string port, mode, error;
  };
  // Three kinds of failure: a port in use, text that is no number, and 70000, which is beyond the
  // largest port, 65535. The reason is spelled out only for the port in use. Debug mode marks the
  // line "[api-debug]", the other modes "[api]".
  const Case cases[] = {
      {taken, "", "[api-debug] [ERROR] cannot listen on :" + taken + ": address already in use\n"},
      {"not-a-port", "", "[api-debug] [ERROR] cannot listen on :not-a-port"},
      {"70000", "", "[api-debug] [ERROR] cannot listen on :70000"},
      {taken, "release", "[api] [ERROR] cannot listen on :" + taken + ": address already in use\n"},
      {"notaport", "test", "[api] [ERROR] cannot listen on :notaport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PORT=" + c.port + " API_MODE=" + c.mode);
    ProcessOptions options = ServiceOptions({{"PORT", c.port}});
    if (!c.mode.empty()) options.env.emplace_back("API_MODE", c.mode);
    ApiProcess api(options);
    EXPECT_EQ(api.WaitExit(10s), 1);
    const std::string err = api.Stderr();
    EXPECT_TRUE(err.starts_with(c.error)) << err;
    // Exactly one line, so that the prefix compared above belongs to the whole of what was
    // reported.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Outside debug mode the banner is the only thing on standard output. In debug mode the
    // start-up lines stand there too, so it is not compared.
    if (!c.mode.empty()) {
      EXPECT_EQ(api.Stdout(), "Rodando...\n");
    }
  }
}

// The mode is checked before anything else is printed: even the banner is missing from standard
// output. The message has the debug prefix because no valid mode is in force yet.
TEST(ServiceStartUp, UnknownModeEndsWithStatus1) {
  ApiProcess api(ServiceOptions({{"API_MODE", "production"}}));
  EXPECT_EQ(api.WaitExit(10s), 1);
  EXPECT_EQ(api.Stderr(),
            "[api-debug] unknown API_MODE \"production\": use one of debug, release, test\n");
  EXPECT_EQ(api.Stdout(), "");
}

TEST(ServiceStartUp, ReleaseModePrintsOnlyAccessLines) {
  for (const std::string mode : {"release", "test"}) {
    SCOPED_TRACE(mode);
    ApiProcess api(ServiceOptions({{"API_MODE", mode}}));
    ASSERT_TRUE(api.WaitReady()) << api.Stderr();
    HttpClient client(api.port());
    // The redirect is sent first because it must leave no trace here: no access line, as in debug
    // mode, and no debug line either.
    MustRequest(client, "GET", "/cliente/listar/");
    MustRequest(client, "GET", "/nada");
    // Both requests share a connection, so anything the redirect might have printed is out before
    // this line.
    ASSERT_TRUE(api.WaitStdout("\"/nada\"\n"));
    const std::string out = api.Stdout();
    EXPECT_TRUE(out.starts_with("Rodando...\n[api] ")) << out;
    // Two lines in total: the banner and the access line of "/nada".
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(StatusOf(AccessLine(out, "GET", "/nada")), " 404 ") << out;
  }
}

// ---- Logs as JSON ----

// Checks, with Python's own JSON reader, that every line of each file is one JSON object with
// the members every line has, and access lines (those of the first file, standard output, with
// a status) theirs; NaN and the like are refused. Prints what is wrong and ends with status 1, or
// prints the number of lines.
constexpr std::string_view kJsonLinesCheck = R"(
import json, re, sys
def refuse(name):
    raise ValueError("not JSON: " + name)
kinds = {"time": str, "level": str, "message": str}
access = {"method": str, "path": str, "status": int, "latency_ms": (int, float),
          "client": str, "request_id": str, "bytes_sent": int}
count = 0
for index, name in enumerate(sys.argv[1:]):
    with open(name, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        sys.exit(name + ": the last line has no line feed")
    for number, raw in enumerate(data.decode("utf-8").split("\n")[:-1], 1):
        where = "%s:%d: %r" % (name, number, raw)
        try:
            line = json.loads(raw, parse_constant=refuse)
        except ValueError as e:
            sys.exit("%s: %s" % (where, e))
        if not isinstance(line, dict):
            sys.exit(where + ": not an object")
        wanted = dict(kinds, **access) if index == 0 and "status" in line else kinds
        for key, kind in wanted.items():
            if not isinstance(line.get(key), kind) or isinstance(line.get(key), bool):
                sys.exit("%s: %s missing or of the wrong kind" % (where, key))
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", line["time"]):
            sys.exit(where + ": time")
        if line["level"] not in ("debug", "info", "warning", "error", "fatal"):
            sys.exit(where + ": level")
        count += 1
print(count)
)";

// Runs kJsonLinesCheck on `texts`, each written to a file of its own in `dir`; the check's
// output and exit status.
std::pair<std::string, int> CheckJsonLines(const std::string& dir,
                                           const std::vector<std::string>& texts) {
  // The order of `texts` matters: the script applies the access-line rules to the first file only,
  // so standard output has to come first.
  std::string command = "python3 " + dir + "/check.py";
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before Python opens it. A named stream still open at popen could leave a partial file.
  std::ofstream(dir + "/check.py") << kJsonLinesCheck;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string name = dir + "/lines-" + std::to_string(i);
    std::ofstream(name, std::ios::binary) << texts[i];
    command += " " + name;
  }
  // The script reports problems through sys.exit, which writes to standard error, so that stream
  // is merged into the pipe to get the reason into the test's message.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"cannot run python3", -1};
  std::string output;
  char buf[4096];
  // Reads until the script closes its output. pclose comes after that, so the script cannot block
  // on a full pipe while it is waited for.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = ::pclose(pipe);
  // A script ended by a signal has no exit status and is reported as -1, which no caller takes for
  // success.
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Python reads the lines; scripts/deps.sh installs it for the test stages.
bool PythonMissing() { return std::system("command -v python3 >/dev/null 2>&1") != 0; }

// Counts line feeds, so an unfinished last line is not included. The Python check refuses such a
// line on its own, and the two counts can be compared.
size_t CountLines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// LOG_FORMAT=json in .env: from the banner to the shutdown, in debug mode (the most lines), with
// a setting that does not read, answers of every kind and control characters in a path, every
// line on either stream is one JSON object; no password shows.
TEST(ServiceLogs, JsonLinesParseOneByOne) {
  if (PythonMissing()) {
    // Where the environment says that the tools must be there, a missing Python is a failure, so
    // that this check cannot drop out of such a run unnoticed. Elsewhere it is a skip.
    if (std::getenv("API_TOOLS_REQUIRED") != nullptr) FAIL() << "python3 is not installed";
    GTEST_SKIP() << "python3 is not installed (Debian package python3)";
  }
  ProcessOptions options = ServiceOptions({{"DB_PASSWORD", "pw-kept-quiet"}});
  // "many" is no number, which makes the service write a warning to standard error during
  // start-up, and so puts a warning line into that stream as well.
  options.env_file = "LOG_FORMAT=json\nMAX_PENDING_REQUESTS=many\n";
  ApiProcess api(options);
  ASSERT_TRUE(api.WaitReady()) << api.Stdout() << api.Stderr();
  HttpClient client(api.port());
  const Headers foreign = {{"Origin", "http://page.example"}};
  EXPECT_EQ(MustRequest(client, "GET", "/nada?q=1", {{"X-Request-Id", "json-404"}}).status, 404);
  EXPECT_EQ(MustRequest(client, "GET", "/cliente/listar", {{"X-Request-Id", "json-500"}}).status,
            500);
  // The result does not matter here. The request is sent for the password in its body, which must
  // not turn up in either stream.
  MustRequest(client, "POST", "/Login", {}, R"({"cpf":"1","senha":"secret-pass-1"})");
  EXPECT_EQ(MustRequest(client, "GET", "/cliente/listar/").status, 301);
  EXPECT_EQ(MustRequest(client, "OPTIONS", "/cliente/cadastrar", foreign).status, 204);
  // The decoded path holds a valid two-byte letter, a line feed, a control character, a quote and
  // a byte that is not UTF-8, each of which JSON has to write differently.
  EXPECT_EQ(MustRequest(client, "GET", "/caf%C3%A9%0A%01%22%FF").status, 404);
  EXPECT_EQ(MustRequest(client, "GET", "/last", {{"X-Request-Id", "json-last"}}).status, 404);
  ASSERT_TRUE(api.WaitStdout(R"("request_id":"json-last")"));
  // Stopping first makes both streams complete: the shutdown line is included, and no line is half
  // written when the check reads it.
  EXPECT_EQ(api.Stop(), 0);

  const std::string out = api.Stdout();
  const std::string err = api.Stderr();
  const auto [checked, status] = CheckJsonLines(api.workdir(), {out, err});
  ASSERT_EQ(status, 0) << checked << out << err;
  // The script counts the objects it accepted. Equality with the line feeds in both texts shows
  // that it looked at each line and skipped none.
  EXPECT_EQ(checked, std::to_string(CountLines(out) + CountLines(err)) + "\n");

  EXPECT_TRUE(out.starts_with(R"({"time":")")) << out;
  EXPECT_NE(out.find(R"(","level":"info","message":"Rodando..."})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("level":"debug","message":"POST   /Login                    --\u003e )"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("level":"warning","message":"Debug mode: )"), std::string::npos) << out;
  EXPECT_NE(
      out.find(R"("message":"redirecting request 301: /cliente/listar --\u003e /cliente/listar")"),
      std::string::npos)
      << out;
  // Path and query are separate members, unlike in the text lines. The search stops at latency_ms
  // because its value varies.
  EXPECT_NE(out.find(R"("message":"GET /nada 404","method":"GET","path":"/nada","query":"q=1",)"
                     R"("status":404,"latency_ms":)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(,"client":"127.0.0.1","request_id":"json-404","bytes_sent":)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("path":"/café\n\u0001\"\ufffd")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("level":"debug","message":"shutting down"})"), std::string::npos) << out;
  EXPECT_NE(err.find(R"("level":"warning","message":"MAX_PENDING_REQUESTS=\"many\" is not )"),
            std::string::npos)
      << err;
  // In JSON the failure line carries status, method, path and request id as members of their own,
  // and the message holds only the cause.
  EXPECT_NE(err.find(R"("level":"error","message":"connecting over tcp to 127.0.0.1:1: )"
                     R"(connection refused","status":500,"method":"GET","path":"/cliente/listar",)"
                     R"("request_id":"json-500"})"),
            std::string::npos)
      << err;
  for (const std::string_view secret : {"pw-kept-quiet", "secret-pass-1"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

// A setting that names no format keeps the text lines, and says so.
TEST(ServiceLogs, UnknownFormatKeepsTextLines) {
  ApiProcess api(ServiceOptions({{"API_MODE", "release"}, {"LOG_FORMAT", "xml"}}));
  ASSERT_TRUE(api.WaitReady()) << api.Stderr();
  EXPECT_TRUE(api.Stdout().starts_with("Rodando...\n")) << api.Stdout();
  // The exact comparison shows that the wrong format is the one thing reported, itself as a text
  // line.
  EXPECT_EQ(api.Stderr(),
            "[api] [WARNING] LOG_FORMAT=\"xml\" is not one of text, json; using text\n");
}

// ---- The engine's own behaviour, on the test-only server ----

#ifdef API_HTTP_TEST_SERVER

class EngineTest : public ::testing::Test {
 protected:
  // No mode is set, so servers started with these options run in debug mode, unlike those from
  // TestServerOptions.
  static ProcessOptions Options(
      std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    ProcessOptions options;
    options.binary = API_HTTP_TEST_SERVER;
    options.env = std::move(env);
    return options;
  }
  static void SetUpTestSuite() {
    // Short limits let the tests of idle connections finish quickly, but they bind all tests of
    // this suite: a client that pauses for more than a second between two requests loses its
    // connection. The time a handler takes does not count, as the handlers that sleep 1500 ms
    // show.
    server_ = new ApiProcess(Options({{"HEADER_TIMEOUT_MS", "500"}, {"IDLE_TIMEOUT_MS", "1000"}}));
    ASSERT_TRUE(server_->WaitReady()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ApiProcess* server_;
};

ApiProcess* EngineTest::server_ = nullptr;

TEST_F(EngineTest, RecoveryAnswers500AndServingGoesOn) {
  HttpClient client(server_->port());
  // The query and the Authorization value are there to be looked for in the logs: the first must
  // appear in the report, the second must not.
  const Response res =
      MustRequest(client, "GET", "/throw?k=v",
                  {{"Origin", "http://site.example"}, {"Authorization", "Bearer secret-token"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Content-Length"), "0");
  EXPECT_FALSE(res.Has("Content-Type"));
  // The cross-origin headers survive the fault, so a page on another origin can see the 500.
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");

  // This handler answers first and throws afterwards. The answer already given is kept, and the
  // fault shows only in the report.
  const Response kept = MustRequest(client, "GET", "/respond-then-throw");
  EXPECT_EQ(kept.status, 201);
  EXPECT_EQ(kept.body, "answered first");

  // The same connection still works after both faults.
  EXPECT_EQ(MustRequest(client, "GET", "/items/1").body, "item 1");
  ASSERT_TRUE(server_->WaitStdout("\"/items/1\"\n"));
  EXPECT_EQ(StatusOf(AccessLine(server_->Stdout(), "GET", "/throw?k=v")), " 500 ");

  const std::string err = server_->Stderr();
  // The report begins with two line feeds and the code for red text. Together these are 7
  // characters, which the next step skips.
  const size_t report = err.find("\n\n\x1b[31m");
  ASSERT_NE(report, std::string::npos) << err;
  std::string_view rest = std::string_view(err).substr(report + 7);
  EXPECT_TRUE(FitsMask(rest, "0000/00/00 00:00:00 [Recovery] ")) << rest;
  // 31 is the length of the mask just matched: a date and time of 19 characters, a blank,
  // "[Recovery]" with 10 and another blank. A second time, in the layout of the access lines,
  // follows.
  rest.remove_prefix(31);
  EXPECT_TRUE(FitsMask(rest, kLogTimeMask)) << rest;
  EXPECT_TRUE(rest.substr(kLogTimeMask.size())
                  .starts_with(" panic recovered:\nGET /throw?k=v HTTP/1.1\r\n"))
      << rest;
  // The header is still listed, with its value replaced by a star.
  EXPECT_NE(err.find("Authorization: *\r\n"), std::string::npos);
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
  EXPECT_NE(err.find("\r\n\r\n\ndeliberate fault in the throw route\n"), std::string::npos);
  EXPECT_NE(err.find("middleware.cpp:"), std::string::npos) << "stack listing names source files";
  EXPECT_NE(err.find("deliberate fault after answering\n"), std::string::npos);
  EXPECT_NE(err.find("\x1b[0m\n"), std::string::npos);
  // The failure line comes after the code that resets the colour, and names the path without
  // "?k=v". Its id is the one the client received.
  EXPECT_NE(err.find("\x1b[0m\n[api] [ERROR] 500 GET \"/throw\" id=" + res.Header("X-Request-Id") +
                     ": panic recovered: deliberate fault in the throw route\n"),
            std::string::npos)
      << "the failure line follows the recovery report";
  // The handler that had already answered 201 gets a recovery report but no failure line, because
  // its answer was no 5xx.
  EXPECT_EQ(err.find("[ERROR] 201"), std::string::npos);
}

// As JSON, a recovered fault is one line with its stack listing (and the request head, in debug
// mode, without the Authorization value), followed by the failure line.
TEST(EngineLogs, RecoveryReportsAsJson) {
  if (PythonMissing()) {
    if (std::getenv("API_TOOLS_REQUIRED") != nullptr) FAIL() << "python3 is not installed";
    GTEST_SKIP() << "python3 is not installed (Debian package python3)";
  }
  ProcessOptions options;
  options.binary = API_HTTP_TEST_SERVER;
  // With no API_MODE given the server is in debug mode, which is needed for the request head to be
  // part of the report.
  options.env = {{"LOG_FORMAT", "json"}};
  ApiProcess server(options);
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  HttpClient client(server.port());
  const Response res = MustRequest(
      client, "GET", "/throw", {{"Authorization", "Bearer secret-token"}, {"X-Request-Id", "t-1"}});
  EXPECT_EQ(res.status, 500);
  ASSERT_TRUE(server.WaitStdout(R"("request_id":"t-1")"));
  // The stop comes before the streams are read, so that the report with its stack listing has been
  // written in full.
  EXPECT_EQ(server.Stop(), 0);
  const std::string err = server.Stderr();
  const auto [checked, status] = CheckJsonLines(server.workdir(), {server.Stdout(), err});
  ASSERT_EQ(status, 0) << checked << server.Stdout() << err;
  // Two error lines are expected for one fault. This one has the stack listing and no status. The
  // one checked last has the status and no listing.
  EXPECT_NE(err.find(R"("level":"error","message":"panic recovered: deliberate fault in the throw )"
                     R"(route","method":"GET","path":"/throw","request_id":"t-1","stack":")"),
            std::string::npos)
      << err;
  // A raw string on purpose: inside a JSON value the line ends of the request head appear as the
  // escapes \r\n, not as the characters.
  EXPECT_NE(err.find(R"(\r\nAuthorization: *\r\n)"), std::string::npos) << err;
  EXPECT_NE(err.find("middleware.cpp:"), std::string::npos) << "stack listing names source files";
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
  EXPECT_NE(err.find(R"("level":"error","message":"panic recovered: deliberate fault in the throw )"
                     R"(route","status":500,"method":"GET","path":"/throw","request_id":"t-1"})"),
            std::string::npos)
      << err;
}

// More slow handlers than the server has I/O threads (it uses one per core of this machine).
TEST_F(EngineTest, SlowHandlersDoNotDelayOtherConnections) {
  std::vector<std::unique_ptr<HttpClient>> slow;
  // The "<=" gives one more client than there are I/O threads, 9 on a machine with 8 cores. If
  // handlers ran on the I/O threads, no thread would be left for the quick requests.
  // hardware_concurrency may return 0 when it does not know, hence the minimum of 1.
  for (unsigned i = 0; i <= std::max(1u, std::thread::hardware_concurrency()); ++i) {
    slow.push_back(std::make_unique<HttpClient>(server_->port()));
    ASSERT_TRUE(slow.back()->Send("GET /sleep?ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  HttpClient quick(server_->port());
  EXPECT_EQ(MustRequest(quick, "GET", "/nothing-here").status, 404);
  EXPECT_EQ(MustRequest(quick, "GET", "/items/2").body, "item 2");
  for (auto& client : slow) {
    // This depends on time: both quick answers have to arrive within the 1500 ms that the slow
    // handlers sleep.
    EXPECT_FALSE(client->HasPendingInput()) << "a slow answer came before the quick ones";
  }
  for (auto& client : slow) {
    auto res = client->Read();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body, "slept");
  }
}

TEST_F(EngineTest, FailedWritesShowUnderTheAccessLine) {
  // The connection is dropped while the handler still sleeps, so the answer is written to a peer
  // that is gone. The word in the query makes this access line distinct from those of other tests,
  // and the error has to stand directly below it.
  HttpClient client(server_->port());
  ASSERT_TRUE(client.Send("GET /sleep?ms=300&vanished HTTP/1.1\r\nHost: x\r\n\r\n"));
  client.Reset();
  EXPECT_TRUE(
      server_->WaitStdout("\"/sleep?ms=300&vanished\"\nError #01: cannot write the answer: "))
      << server_->Stdout();
}

TEST_F(EngineTest, PathParametersAreDecodedAndSilentHandlersGet200) {
  HttpClient client(server_->port());
  EXPECT_EQ(MustRequest(client, "GET", "/items/%31%32").body, "item 12");
  // The escape decodes to "/", which makes a further path segment, and the route with its single
  // parameter no longer matches.
  EXPECT_EQ(MustRequest(client, "GET", "/items/a%2Fb").status, 404);
  // A handler that sets only a header and no answer still produces a complete response: 200 with a
  // length of zero, which lets a kept-alive client know where it ends.
  const Response silent = MustRequest(client, "GET", "/silent");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");
  EXPECT_EQ(silent.Header("Content-Length"), "0");
  EXPECT_EQ(silent.Header("X-Silent"), "yes");
  EXPECT_FALSE(silent.Has("Content-Type"));
  EXPECT_FALSE(silent.Has("Server"));
  EXPECT_TRUE(silent.Has("Date"));
}

TEST_F(EngineTest, MalformedRequestsGet4xxAndClose) {
  // 100 KiB in a single header is more than the limit for a request head and is answered 431.
  const std::string huge(100 * 1024, 'a');
  // Each case breaks one rule of the request line, the headers or the body framing. Most are plain
  // 400s. A head that is too large and an expectation other than 100-continue have status codes of
  // their own.
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET cliente HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + huge + "\r\n\r\n", 431},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx", 417},
      {"GET /x HTTP/2.0\r\nHost: a\r\n\r\n", 400},
  };
  for (const auto& [bytes, status] : cases) {
    SCOPED_TRACE(bytes.substr(0, 60));
    // A connection for each case, because the refusal ends the one it was sent on.
    HttpClient client(server_->port());
    ASSERT_TRUE(client.Send(bytes));
    auto res = client.Read();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(res->body.starts_with(R"({"message":")")) << res->body;
    EXPECT_TRUE(CorsHeaderLines(*res).empty()) << "no Origin, no cross-origin headers";
    // Once the framing is in doubt, the engine cannot tell where the next request would begin, so
    // it announces the close and carries it out.
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  // The refusals have not harmed the server: a new connection is answered normally.
  EXPECT_EQ(testsupport::Request(server_->port(), "GET", "/items/3")->body, "item 3");
}

// Bodies framed otherwise than the engine reads them would run as the next request on the
// connection: each of these is refused and the connection ends before the smuggled request.
TEST_F(EngineTest, TransferEncodingOtherThanOneChunkedIsRefused) {
  const std::string smuggled = "GET /items/666 HTTP/1.1\r\nHost: a\r\n\r\n";
  // The length fits the bytes that follow exactly, so the cases that use it are refused for their
  // coding and not for a wrong length.
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  // Only a single "chunked" is understood, so lists, repeats, quotes, an empty value and
  // lookalikes are all refused. The literal with the accented letter is split because "d" is a
  // hexadecimal digit and would otherwise become part of the escape before it.
  const std::string codings[] = {"gzip",
                                 "xchunked",
                                 "chunked, identity",
                                 "chunked, chunked",
                                 "\"chunked\"",
                                 "",
                                 "chunk\xc3\xa9"
                                 "d",
                                 "gzip, chunked"};
  std::vector<std::string> heads;
  for (const std::string& coding : codings)
    heads.push_back("Transfer-Encoding: " + coding + "\r\n");
  // A length next to an unknown coding must not rescue the request, in whichever order the two
  // headers come. The last case spreads the coding over two header lines, which together mean
  // "gzip, chunked".
  heads.push_back("Transfer-Encoding: gzip\r\n" + length);
  heads.push_back(length + "Transfer-Encoding: gzip\r\n");
  heads.push_back("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n");
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    HttpClient client(server_->port());
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: a\r\n" + head + "\r\n" + smuggled));
    auto res = client.Read();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(MustRequest(*std::make_unique<HttpClient>(server_->port()), "GET", "/items/1").body,
            "item 1");
  ASSERT_TRUE(server_->WaitStdout("\"/items/1\"\n"));
  EXPECT_EQ(server_->Stdout().find("/items/666"), std::string::npos) << "a smuggled request ran";
}

// The chunks are decoded and the body echoed, yet the connection is closed although the client
// asked to keep it: chunked framing is no part of HTTP/1.0, so what follows on such a connection
// cannot be relied on.
TEST_F(EngineTest, ChunkedHttp10RequestEndsItsConnection) {
  HttpClient client(server_->port());
  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nok\r\n0\r\n\r\n"));
  auto res = client.Read();
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
}

// A line of a chunked body that ends in a bare LF is refused at once, not waited on until the
// idle time limit; chunk lines and the trailer are bounded like a head.
TEST_F(EngineTest, ChunkLinesAreCheckedAsTheyArrive) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The trailer line has no end, so the refusal has to come from counting its bytes as they
  // arrive, not from looking at a finished line.
  const std::string long_trailer = "0\r\n" + std::string(70'000, 'a') + ": b";
  // The bare line feed stands in three places: after the first chunk size, after a later one, and
  // in the trailer. The two long cases cover a chunk extension and a trailer field and get the
  // status of an oversized head.
  const std::pair<std::string, int> cases[] = {
      {"5\nhello\r\n0\r\n\r\n", 400},
      {"5\r\nhello\r\n3\nabc\r\n0\r\n\r\n", 400},
      {"0\r\nX-Trailer: 1\n\r\n", 400},
      {"5;" + std::string(70'000, 'e') + "\r\n", 431},
      {long_trailer, 431},
  };
  for (const auto& [body, status] : cases) {
    SCOPED_TRACE(body.substr(0, 30));
    HttpClient client(server_->port());
    const auto start = std::chrono::steady_clock::now();
    client.Send(head + body);  // the answer may come before all of this is sent
    // The wait of 800 ms is below the suite's idle limit of 1000 ms, so an answer within it cannot
    // have been caused by that limit running out.
    auto res = client.Read(false, 800ms);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
    EXPECT_TRUE(client.WaitClosed());
  }
}

// Trailer fields are read and dropped: none reaches the handler, the access line or the
// cross-origin policy, and a trailer Host is not a second Host.
TEST_F(EngineTest, TrailerFieldsNeverBecomeRequestHeaders) {
  HttpClient client(server_->port());
  // Each field would leave a visible mark if it were treated as a header: a body, a different
  // client address, cross-origin headers, or a refusal for the second Host.
  const std::string trailer =
      "X-Probe: from-trailer\r\nX-Forwarded-For: 6.6.6.6\r\nOrigin: http://evil.example\r\n"
      "Host: evil\r\n";
  ASSERT_TRUE(
      client.Send("POST /header?X-Probe HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n" +
                  trailer + "\r\n"));
  auto res = client.Read();
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  // The route answers with the value of the header named in its query, as the request for Host
  // below shows, so an empty body means that X-Probe did not reach the handler.
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(MustRequest(client, "POST", "/header?Host", {{"Host", "b"}}).body, "b")
      << "the connection goes on";
  ASSERT_TRUE(server_->WaitStdout("\"/header?Host\"\n"));
  EXPECT_NE(server_->Stdout().find("|       127.0.0.1 | POST     \"/header?X-Probe\"\n"),
            std::string::npos)
      << server_->Stdout();
}

TEST_F(EngineTest, EmptyLineBeforeARequestAndHttp10Expectations) {
  HttpClient client(server_->port());
  // One empty line in front of a request is tolerated, for the first request on a connection and
  // for later ones. Two in a row are refused with 400.
  ASSERT_TRUE(client.Send("\r\nGET /items/7 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(client.Read()->body, "item 7");
  ASSERT_TRUE(client.Send("\r\nGET /items/8 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(client.Read()->body, "item 8");
  HttpClient twice(server_->port());
  ASSERT_TRUE(twice.Send("\r\n\r\nGET /items/9 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(twice.Read()->status, 400);

  HttpClient old(server_->port());
  // Interim answers do not exist in HTTP/1.0, so the expectation is ignored: the server waits in
  // silence for the 4 bytes and then answers once.
  ASSERT_TRUE(old.Send("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // Leaves time for an interim answer to arrive, so the check after it is not passed merely by
  // being too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(old.HasPendingInput()) << "an HTTP/1.0 client got an interim answer";
  ASSERT_TRUE(old.Send("ping"));
  auto res = old.Read();
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ping");
}

// A page on another origin can read why the engine refused its request: the refusal is JSON
// and carries the normal cross-origin set and the request id, read from the head as far as it
// could be read.
TEST_F(EngineTest, RefusalsCanBeReadFromAnotherOrigin) {
  const std::string huge(100 * 1024, 'a');
  // An empty `message` means that the body is not compared, only its status and headers.
  struct Case {
    std::string bytes;
    int status;
    std::string message;
    bool cross_origin;
    std::string request_id = "";  // empty: one the engine made
  };
  // The bodies of 2000000 bytes are announced but not sent: the refusal is based on the length
  // alone. A refused OPTIONS gets the normal set, not that of a preflight. The third case has an
  // Origin equal to its Host and so gets no such headers. In the case with the huge header, Origin
  // and id come before it and are therefore already read when the limit is hit.
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: api.example\r\nOrigin: http://page.example\r\n"
       "X-Request-Id: refused-413\r\nContent-Length: 2000000\r\n\r\n",
       413, R"({"message":"the request body is too large"})", true, "refused-413"},
      {"OPTIONS /echo HTTP/1.1\r\nHost: api.example\r\nOrigin: http://page.example\r\n"
       "Content-Length: 2000000\r\n\r\n",
       413, R"({"message":"the request body is too large"})", true},
      {"POST /echo HTTP/1.1\r\nHost: api.example\r\nOrigin: http://api.example\r\n"
       "Content-Length: 2000000\r\n\r\n",
       413, R"({"message":"the request body is too large"})", false},
      {"GET /x HTTP/1.1\r\nOrigin: http://page.example\r\nHost: a\r\nX-Request-Id: refused-431"
       "\r\nX-Big: " +
           huge + "\r\n\r\n",
       431, R"({"message":"the request head is too large"})", true, "refused-431"},
      {"GET /x HTTP/1.1\r\nOrigin: null\r\nHost: a\r\nNo colon here\r\n\r\n", 400, "", true},
      {"GET /x HTTP/1.1\r\nOrigin: http://page.example\r\n\r\n", 400,
       R"({"message":"missing Host header"})", true},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nOrigin: http://page.example\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    HttpClient client(server_->port());
    client.Send(c.bytes);  // the answer may come before all of it is sent
    auto res = client.Read();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
    if (!c.message.empty()) {
      EXPECT_EQ(res->body, c.message);
    }
    EXPECT_EQ(CorsHeaderLines(*res), c.cross_origin ? kNormalSet : std::set<std::string>{});
    EXPECT_EQ(res->Header("Connection"), "close");
    // With no id in the request, the engine still makes one of 32 digits for its refusal.
    if (c.request_id.empty()) {
      EXPECT_EQ(res->Header("X-Request-Id").size(), 32u);
    } else {
      EXPECT_EQ(res->Header("X-Request-Id"), c.request_id);
    }
  }
}

TEST_F(EngineTest, AbsoluteFormTargets) {
  HttpClient client(server_->port());
  EXPECT_EQ(MustRequest(client, "GET", "http://example.com/items/4?x").body, "item 4");
  // The host in the target outranks the Host header: compared with "other" the origin would be
  // foreign and the answer a 204. Compared with "api.example" it is the same, so the request goes
  // to the routes, which have no OPTIONS.
  const Response preflight = MustRequest(client, "OPTIONS", "http://api.example/items/4",
                                         {{"Host", "other"}, {"Origin", "http://api.example"}});
  EXPECT_EQ(preflight.status, 404) << "same origin by the target's host";
}

TEST_F(EngineTest, BodiesLimitsAndContinue) {
  HttpClient client(server_->port());
  // 1 MiB, 1048576 bytes, is the largest body accepted. The two refusals below are for one byte
  // more.
  const std::string body(1 << 20, 'b');
  const Response echoed = MustRequest(client, "POST", "/echo", {}, body);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body.size(), body.size());

  // Two chunks of 5 and 6 bytes are joined into the 11 bytes that the handler sees.
  ASSERT_TRUE(
      client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  EXPECT_EQ(client.Read()->body, "hello world");

  // The body is held back until the interim answer has been read as a response of its own. The
  // final answer follows on the same connection.
  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.Read();
  ASSERT_TRUE(interim) << interim.error().text;
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("ping"));
  EXPECT_EQ(client.Read()->body, "ping");

  // The announced length is already too large, so the client gets the 413 in place of the 100 and
  // need not send its body.
  HttpClient large(server_->port());
  ASSERT_TRUE(
      large.Send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(body.size() + 1) + "\r\n\r\n"));
  auto refused = large.Read();
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(large.WaitClosed());

  // Here no length is announced in advance. The chunk size 100001 is hexadecimal for 1048577, one
  // byte over the limit.
  HttpClient chunked(server_->port());
  // The answer may come before all of this is sent.
  chunked.Send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
               body + "x\r\n0\r\n\r\n");
  auto too_long = chunked.Read();
  ASSERT_TRUE(too_long) << too_long.error().text;
  EXPECT_EQ(too_long->status, 413);
}

TEST_F(EngineTest, IdleAndHalfSentConnectionsAreClosedAndDoNotBlockOthers) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The soft limit on open files is often near 1000, too low for this test, so it is raised to the
  // hard limit. The change stays in force for the rest of the test process.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // 100 more than the connections need, for the files and pipes that the process has open besides.
  if (files.rlim_cur < 1100) GTEST_SKIP() << "this test process may not open 1000 connections";
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server_->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Every second connection sends a head that breaks off. The first one in the list is thus
    // silent and the last one, number 999, half sent, and the checks below look at one of each
    // kind.
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->Send("GET /items/1 HTTP/1.1\r\nHo"));
    }
  }
  // A further connection is served while the others are open or just running out.
  EXPECT_EQ(testsupport::Request(server_->port(), "GET", "/items/5")->body, "item 5");
  EXPECT_TRUE(idle.front()->WaitClosed()) << "a silent connection ends after the header time limit";
  EXPECT_TRUE(idle.back()->WaitClosed()) << "a half-sent head ends after the header time limit";

  // After a complete answer it is the idle limit of 1000 ms that applies, not the 500 ms for a
  // head that has not arrived.
  HttpClient kept(server_->port());
  EXPECT_EQ(MustRequest(kept, "GET", "/items/6").body, "item 6");
  EXPECT_TRUE(kept.WaitClosed()) << "a kept-alive connection ends after the idle time limit";
}

// Polls `condition` for up to 10 s.
template <class F>
bool WaitFor(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tried before the clock is looked at, so one that already holds returns at
  // once. It may be called many times and must be able to bear that.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The access lines go to a pipe that nobody reads, then to one whose reader went away: every
// request is still answered at once, and the process lives on.
TEST(EngineConsole, AStalledOrVanishedConsoleDelaysNoRequest) {
  int fds[2];
  // Close-on-exec keeps the read end out of the server process. If the server inherited it, the
  // pipe would still have a reader after the test closes its own end, and the second half of the
  // test would check nothing.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ProcessOptions options;
  options.binary = API_HTTP_TEST_SERVER;
  options.env = {{"API_MODE", "release"}};
  // The server writes its standard output straight into the pipe, so this test reads the access
  // lines itself.
  options.stdout_fd = fds[1];
  ApiProcess server(options);
  ::close(fds[1]);
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();

  // Far more access lines than the pipe and the console's line hold together.
  HttpClient client(server.port());
  for (int i = 0; i < 6000; ++i) {
    // The number in the path lets the check further down tell the order of the lines and allow for
    // gaps.
    auto res = client.Request("GET", "/items/" + std::to_string(i));
    ASSERT_TRUE(res) << "request " << i << ": " << res.error().text;
  }
  // The console moves again: the queued lines are written, then the count of dropped ones.
  std::string lines;
  // Both flags pass between the two threads and so are atomic. `lines` is not, and this thread
  // reads it only after the join.
  std::atomic<bool> seen_last{false}, stop{false};
  std::thread reader([&] {
    char chunk[65536];
    while (!stop) {
      // The wait is short so that the reader looks at `stop` again every 50 ms even when nothing
      // arrives.
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) return;
      lines.append(chunk, static_cast<size_t>(n));
      // The text read so far is examined as a whole, so it does not matter if a line was split
      // between two reads.
      if (lines.ends_with("\"/items/last\"\n")) seen_last = true;
    }
  });
  // The count of lost lines is reported on standard error, which is not blocked, once the stalled
  // console moves again. Waiting for it also ensures that there is room in the queue for the line
  // of the next request.
  EXPECT_TRUE(WaitFor([&] {
    return server.Stderr().find("console message(s) dropped") != std::string::npos;
  })) << server.Stderr();
  EXPECT_NE(server.Stderr().find("[api] [WARNING] "), std::string::npos) << server.Stderr();
  ASSERT_TRUE(client.Request("GET", "/items/last"));
  EXPECT_TRUE(WaitFor([&] { return seen_last.load(); }));
  stop = true;
  reader.join();
  ::close(fds[0]);
  ASSERT_FALSE(lines.empty());
  // Text is dropped by whole lines: what was written ends in a line feed, and the loop below finds
  // no fragment.
  EXPECT_EQ(lines.back(), '\n');
  size_t start = 0;
  int last = -1;
  for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(lines.data() + start, end - start);
    ASSERT_TRUE(line.starts_with("[api] ") && line.find("\"/items/") != std::string::npos) << line;
    // 7 is the length of "/items/", so `number` points at the first digit.
    const size_t number = line.find("/items/") + 7;
    if (line.substr(number).starts_with("last")) continue;
    const int n = std::atoi(line.data() + number);
    // Strictly increasing, not consecutive: lines may be missing where the queue was full, but
    // none may be repeated or overtaken.
    EXPECT_GT(n, last) << "lines out of order";
    last = n;
  }

  // By now the read end is closed, so writing an access line fails with a broken pipe. The
  // requests must not notice, and the process must not die from the signal.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.Request("GET", "/items/after"));
  EXPECT_TRUE(server.Running()) << "a console reader that went away ended the process";
  EXPECT_EQ(server.Stop(), 0);
}

// Reads until the end of the connection, `deadline` or `enough` bytes, pausing `pause` between
// reads.
size_t ReadAll(int fd, std::chrono::milliseconds pause,
               std::chrono::steady_clock::time_point deadline, size_t enough = SIZE_MAX) {
  // The total counts the bytes of the head as well as the body.
  size_t total = 0;
  char chunk[65536];
  while (std::chrono::steady_clock::now() < deadline && total < enough) {
    pollfd p{fd, POLLIN, 0};
    // With nothing to read the loop comes back here every 100 ms, so the deadline holds for a
    // silent connection too.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // An orderly end and a reset are treated alike: the caller judges by the number of bytes that
    // arrived. On a kept-alive connection neither may come, and `enough` is what ends the reading
    // early.
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    std::this_thread::sleep_for(pause);
  }
  return total;
}

// Release mode keeps the debug lines out of the output. Each test that uses these options starts
// its own server, so limits chosen for one do not affect another.
ProcessOptions TestServerOptions(
    std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  ProcessOptions options;
  options.binary = API_HTTP_TEST_SERVER;
  options.env = {{"API_MODE", "release"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  return options;
}

// The write time limit is one of inactivity: a reader slower than the whole answer's time but
// never silent for the limit gets all of it; one that stops reading is cut off.
TEST(EngineWrites, SlowReadersGetTheWholeAnswer) {
  ApiProcess server(TestServerOptions({{"IDLE_TIMEOUT_MS", "300"}}));
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  // Large enough that the kernel's buffers cannot take the whole answer at once. With the small
  // receive window, the server really has to wait for the reader.
  constexpr size_t kBody = 6'000'000;
  const std::string request = "GET /big?" + std::to_string(kBody) + " HTTP/1.1\r\nHost: a\r\n\r\n";

  const int slow = ConnectWithSmallWindow(server.port());
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::send(slow, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto start = std::chrono::steady_clock::now();
  // The reader takes at most 64 KiB and then rests for 5 ms, which stretches the answer over many
  // writes with short gaps, each far below the 300 ms limit.
  const size_t received = ReadAll(slow, 5ms, start + 30s);
  // Twice the limit. A faster run would not show whether the limit applies to the whole answer or
  // to the silence within it.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 600ms) << "the reader was not slow enough";
  // More than the body and less than the body plus 300 bytes: the whole answer with its head, and
  // nothing after it.
  EXPECT_GT(received, kBody);
  EXPECT_LT(received, kBody + 300);
  ::close(slow);

  const int stopped = ConnectWithSmallWindow(server.port());
  ASSERT_GE(stopped, 0);
  ASSERT_EQ(::send(stopped, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Five times the limit without a single read. The server has to give up in this time, so what is
  // read afterwards is only what the buffers held.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(ReadAll(stopped, 0ms, std::chrono::steady_clock::now() + 5s), kBody);
  ::close(stopped);
  // The cut is logged below the access line in the same form as for a client that disappeared.
  EXPECT_TRUE(server.WaitStdout("Error #01: cannot write the answer: "));
}

// After a closing answer the input is drained for a fixed while, however the client trickles.
TEST(EngineWrites, ClosingConnectionsDrainForABoundedTime) {
  ApiProcess server(TestServerOptions({}));
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  HttpClient client(server.port());
  const Response res = MustRequest(client, "GET", "/items/1", {{"Connection", "close"}});
  EXPECT_EQ(res.body, "item 1");
  const auto start = std::chrono::steady_clock::now();
  // One byte every 200 ms keeps the input from falling silent. The loop ends when sending fails
  // because the server has closed, or after 6 s, in which case the check below reports that the
  // drain did not stop.
  while (client.Send("x") && std::chrono::steady_clock::now() - start < 6s) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the drain went on while bytes came";
}

// Past MAX_CONNECTIONS new connections wait in the listen backlog until one ends.
TEST(EngineLimits, ConnectionsBeyondTheLimitWait) {
  ApiProcess server(TestServerOptions({{"MAX_CONNECTIONS", "2"}}));
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  auto first = std::make_unique<HttpClient>(server.port());
  HttpClient second(server.port());
  // Both clients get an answer first, which proves that their connections were accepted and use up
  // the limit of 2.
  EXPECT_EQ(MustRequest(*first, "GET", "/items/1").body, "item 1");
  EXPECT_EQ(MustRequest(second, "GET", "/items/2").body, "item 2");
  // Connecting and sending succeed even so, because the kernel completes connections that wait in
  // the backlog. Only the answer is missing.
  HttpClient waiting(server.port());
  ASSERT_TRUE(waiting.Send("GET /items/3 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting.HasPendingInput()) << "a connection past the limit was served";
  // Closing the first client frees a place, and the request already sent on the waiting connection
  // is then served.
  first.reset();
  auto res = waiting.Read();
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, "item 3");
}

// Answers that clients do not read count against MAX_PENDING_ANSWER_BYTES (here 20 MB), at most
// a quarter of it each: four clients that do not read fill it, one cannot. Past it a large
// answer is refused busy while a small one is still served, and once the unread answers are
// taken large answers are served again.
TEST(EngineLimits, UnreadAnswersAreBounded) {
  ApiProcess server(TestServerOptions({{"MAX_PENDING_ANSWER_BYTES", "20000000"}}));
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  HttpClient other(server.port());
  // A quarter of 20000000 is 5000000, so this answer is too large by one byte.
  const Response past_share = MustRequest(other, "GET", "/big?5000001");
  EXPECT_EQ(past_share.status, 503) << "more than a quarter of the room, though it is empty";
  EXPECT_EQ(past_share.body, R"({"message":"server busy, try again later"})");

  // Below the share of 5000000, and four of them come to 18000000. Too little is then left for
  // another answer of 4000000, while small ones still fit.
  const size_t answer = 4'500'000;
  const std::string request = "GET /big?" + std::to_string(answer) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<int> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(ConnectWithSmallWindow(server.port()));
    ASSERT_GE(unread.back(), 0);
    ASSERT_EQ(::send(unread.back(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd answer_started{unread.back(), POLLIN, 0};
    // Waiting for the first byte of each answer makes sure that it counts against the room before
    // the next request is sent.
    ASSERT_EQ(::poll(&answer_started, 1, 10'000), 1) << "answer " << i << " did not begin";
  }

  EXPECT_EQ(MustRequest(other, "GET", "/big?4000000").status, 503) << "the room is full";
  EXPECT_EQ(MustRequest(other, "GET", "/items/1").body, "item 1") << "a small answer is served";
  EXPECT_EQ(MustRequest(other, "GET", "/nothing-here").status, 404);

  for (int fd : unread) {
    // One byte more than the body is enough to stop at, since the head comes on top. Without that
    // bound the reader would sit on the kept-alive connection until the server closed it.
    EXPECT_GT(ReadAll(fd, 0ms, std::chrono::steady_clock::now() + 30s, answer + 1), answer);
    ::close(fd);
  }
  // The room is given back when the server notices that the answers are out, a little after the
  // client has read them, so the request is repeated until it succeeds.
  EXPECT_TRUE(WaitFor([&] { return MustRequest(other, "GET", "/big?4000000").status == 200; }))
      << "large answers are served again once the unread ones were taken";
}

// Sanitizers keep freed memory in quarantine and add shadow memory: resident sizes say
// nothing about the service's own use under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// Reads the figure from Linux's /proc, where it is given in KiB. A process that has gone has no
// such file and yields -1, which the callers that need a real value have to rule out.
long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // 6 is the length of "VmRSS:". atol skips the blanks that follow and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Idle kept-alive connections keep no answer buffers: 20 connections after a 4 MB answer each
// would hold 80 MB otherwise.
TEST(EngineLimits, IdleConnectionsKeepNoAnswer) {
  ApiProcess server(TestServerOptions({}));
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server.port()));
    // Each answer is read to its end, so that the server has no reason left to keep its buffer.
    // All the connections stay open in `idle`.
    EXPECT_EQ(MustRequest(*idle.back(), "GET", "/big?4000000").body.size(), 4'000'000u);
  }
  // The skip comes this late so that the requests themselves also run under a sanitizer. Only the
  // measurement is left out.
  if (!kResidentSizeMeaningful) GTEST_SKIP() << "resident size under a sanitizer";
  const long resident = ResidentKiB(server.pid());
  ASSERT_GT(resident, 0);
  // 48 MiB lies clearly below the 80 MB that the kept answers would take, with room for the
  // process itself.
  EXPECT_LT(resident, 48 * 1024) << "KiB resident with 20 idle connections";
}

// Faults on many handler threads at once: the listings' debug information is read by one
// thread, not kept by each, and a burst of faults gets a note in place of most listings.
TEST(EngineFaults, StackListingsAreMadeOnOneThread) {
  ApiProcess server(TestServerOptions({}));
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  std::vector<std::unique_ptr<HttpClient>> clients;
  // The requests are all sent before the first answer is read, so that the faults happen together
  // and not one after another.
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.port()));
    ASSERT_TRUE(clients.back()->Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  for (auto& client : clients) {
    auto res = client->Read();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 500);
  }
  if (kResidentSizeMeaningful) {
    EXPECT_LT(ResidentKiB(server.pid()), 96 * 1024) << "KiB resident after 24 faults at once";
  }
  // The listings are made on their own thread, and may come after the answers.
  EXPECT_TRUE(server.WaitStderr("middleware.cpp:")) << server.Stderr();
  // Both texts are required: at least one fault gets its listing, and at least one gets the note
  // instead.
  EXPECT_TRUE(server.WaitStderr("(no stack listing: too many faults at once)\n"))
      << server.Stderr();
}

TEST(EngineSettings, AllProxiesTrustedWarnsAndBelievesForwardingHeaders) {
  ProcessOptions options;
  options.binary = API_HTTP_TEST_SERVER;
  // No mode is given, because the warning and the hint checked here are lines of debug mode.
  options.env = {{"TRUSTED_PROXIES", "*"}};
  ApiProcess server(options);
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  EXPECT_NE(server.Stdout().find(
                "[api-debug] [WARNING] Every peer is trusted as a proxy (TRUSTED_PROXIES=*)"),
            std::string::npos);
  EXPECT_NE(
      server.Stdout().find("[api-debug] See TRUSTED_PROXIES under \"Configuration\" in the README"),
      std::string::npos);

  ProcessOptions none = options;
  none.env = {{"API_MODE", "release"}, {"TRUSTED_PROXIES", "192.0.2.0/24"}};
  ApiProcess strict(none);
  ASSERT_TRUE(strict.WaitReady()) << strict.Stderr();
  HttpClient client(strict.port());
  MustRequest(client, "GET", "/spoofed",
              {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.10"}});
  ASSERT_TRUE(strict.WaitStdout("\"/spoofed\"\n"));
  // The access line shows the address of the connection itself and neither of the two that the
  // headers claim.
  EXPECT_NE(strict.Stdout().find("|       127.0.0.1 | GET      \"/spoofed\"\n"), std::string::npos)
      << strict.Stdout();
}

#else

// Takes the place of the whole engine suite in such a build, so that the test report shows a skip
// instead of silently having fewer tests.
TEST(EngineTest, Unavailable) {
  GTEST_SKIP() << "built without API_HTTP_TEST_SERVER: the engine's own tests did not run";
}

#endif  // API_HTTP_TEST_SERVER

}  // namespace
