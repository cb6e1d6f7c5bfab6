// The HTTP engine and the route table, black-box: the real service for routing, redirects,
// cross-origin headers, access lines and start-up; a test-only server built from the same engine
// for faults, slow handlers and malformed input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <thread>

#include "tests/support/api_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ApiProcess;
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
    {"API_MODE", std::nullopt},
    {"TRUSTED_PROXIES", std::nullopt},
};

ProcessOptions ServiceOptions(
    std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
  ProcessOptions options;
  options.env = kNoDatabase;
  options.env.insert(options.env.end(), extra.begin(), extra.end());
  return options;
}

Response MustRequest(HttpClient& client, std::string_view method, std::string_view target,
                     const Headers& headers = {}, std::string_view body = "") {
  auto res = client.Request(method, target, headers, body);
  EXPECT_TRUE(res) << method << " " << target << ": " << res.error().text;
  return res.value_or(Response{});
}

std::set<std::string> CorsHeaderLines(const Response& res) {
  std::set<std::string> out;
  for (const auto& [name, value] : res.header_lines) {
    if (name.starts_with("Access-Control-") || name == "Vary") out.insert(name + ": " + value);
  }
  return out;
}

const std::set<std::string> kNormalSet = {
    "Access-Control-Allow-Credentials: true",
    "Access-Control-Expose-Headers: Content-Length",
    "Access-Control-Allow-Origin: *",
};
const std::set<std::string> kPreflightSet = {
    "Access-Control-Allow-Credentials: true",
    "Access-Control-Allow-Methods: GET,POST,PUT,DELETE,OPTIONS",
    "Access-Control-Allow-Headers: Origin,Content-Type,Accept,Authorization",
    "Access-Control-Allow-Origin: *",
};

std::string QuotedPath(std::string_view path) { return " \"" + std::string(path) + "\"\n"; }

// Whether `text` follows `mask`, where "0" stands for any digit and other characters for
// themselves.
bool FitsMask(std::string_view text, std::string_view mask) {
  if (text.size() < mask.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != mask[i])
      return false;
  }
  return true;
}

constexpr std::string_view kLogTimeMask = "0000/00/00 - 00:00:00";

// The access line of `method` on `quoted` (the path and query as the line escapes them), cut at
// its first four "|": {"[api] <time> ", " 404 ", " <latency> ", " <client> ", " GET      \"/x\""}.
// Empty when there is no such line.
std::vector<std::string> AccessLine(const std::string& out, std::string_view method,
                                    std::string_view quoted) {
  std::string method_column(method);
  method_column.resize(std::max<size_t>(7, method.size()), ' ');
  const std::string tail = " " + method_column + "  \"" + std::string(quoted) + "\"";
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(out.data() + start, end - start);
    if (!line.starts_with("[api] ") || !line.ends_with(tail)) continue;
    std::vector<std::string> parts;
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
      const size_t bar = line.find('|', from);
      if (bar == std::string_view::npos) break;
      parts.emplace_back(line.substr(from, bar - from));
      from = bar + 1;
    }
    parts.emplace_back(line.substr(from));
    if (parts.size() == 5 && parts[4] == tail) return parts;
  }
  return {};
}

std::string StatusOf(const std::vector<std::string>& line) {
  return line.size() == 5 ? line[1] : "(no line)";
}

// ---- The service, in debug mode ----

class ServiceHttpTest : public ::testing::Test {
 protected:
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
    static int counter = 0;
    const std::string path = "/flush-" + std::to_string(++counter);
    MustRequest(client, "GET", path);
    ASSERT_TRUE(api_->WaitStdout(QuotedPath(path)));
  }

  static ApiProcess* api_;
};

ApiProcess* ServiceHttpTest::api_ = nullptr;

TEST_F(ServiceHttpTest, DebugStartUpLines) {
  const std::string out = api_->Stdout();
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
  EXPECT_TRUE(out.starts_with("Rodando...\n[api-debug] [WARNING] ")) << out;
  EXPECT_NE(out.find("\n\n[api-debug] [WARNING] Debug mode"), std::string::npos) << out;
  EXPECT_NE(out.find("export API_MODE=release\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a .env file cannot set it\n\n" + routes), std::string::npos) << out;
}

TEST_F(ServiceHttpTest, TrailingSlashRedirects) {
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string location;
  };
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
    EXPECT_EQ(CorsHeaderLines(res), std::set<std::string>{});
    if (c.method == "GET") {
      EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
      std::string href = c.location;
      for (size_t at = href.find('&'); at != std::string::npos; at = href.find('&', at + 1))
        href.insert(at + 1, "amp;");
      EXPECT_EQ(res.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_FALSE(res.Has("Content-Type"));
      EXPECT_EQ(res.body, "");
    }
  }
  Flush(client);
  const std::string out = api_->Stdout();
  for (std::string_view path :
       {"/cliente/listar/", "/cliente/cadastrar/", "/imovel/buscar/7/", "/Login/"}) {
    EXPECT_EQ(out.find(QuotedPath(path)), std::string::npos) << path;
  }
  EXPECT_NE(
      out.find(
          "[api-debug] redirecting request 301: /cliente/listar --> /cliente/listar?x=1&y=%20\n"),
      std::string::npos);
  EXPECT_NE(
      out.find("[api-debug] redirecting request 307: /cliente/cadastrar --> /cliente/cadastrar\n"),
      std::string::npos);
}

TEST_F(ServiceHttpTest, NotFoundAnswers) {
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
    EXPECT_EQ(res.Header("Content-Length"), "18");
    EXPECT_EQ(res.body, method == "HEAD" ? "" : "404 page not found");
    EXPECT_EQ(CorsHeaderLines(res), std::set<std::string>{});
  }
  Flush(client);
  const std::string out = api_->Stdout();
  for (const auto& [method, path] : cases) {
    EXPECT_EQ(StatusOf(AccessLine(out, method, path)), " 404 ") << method << " " << path;
  }
}

TEST_F(ServiceHttpTest, RoutesMatchThePercentDecodedPath) {
  HttpClient client(api_->port());
  const Response listed = MustRequest(client, "GET", "/cliente/lis%74ar?page=%32");
  EXPECT_NE(listed.status, 404);
  EXPECT_EQ(listed.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(listed.body.starts_with("{")) << listed.body;
  Flush(client);
  EXPECT_NE(api_->Stdout().find(QuotedPath("/cliente/listar?page=%32")), std::string::npos);

  HttpClient bad(api_->port());
  const Response res = MustRequest(bad, "GET", "/cliente/lis%7");
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(bad.WaitClosed());
}

TEST_F(ServiceHttpTest, CrossOriginHeaderSets) {
  const std::string self = "127.0.0.1:" + std::to_string(api_->port());
  struct Case {
    std::string method, path;
    Headers headers;
    int status;
    std::set<std::string> cors;
  };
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
    SCOPED_TRACE(c.method + " " + c.path +
                 (c.headers.empty() ? "" : " Origin: " + c.headers[0].second));
    const Response res = MustRequest(client, c.method, c.path, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(CorsHeaderLines(res), c.cors);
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
  MustRequest(client, "GET", "/nada?x=1&y=\"2\"");
  MustRequest(client, "GET", "/forwarded", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  MustRequest(client, "GET", "/real",
              {{"X-Real-IP", "198.51.100.4"}, {"X-Forwarded-For", "nonsense"}});
  MustRequest(client, "GET", "/caf%C3%A9%0A");
  Flush(client);
  const std::string out = api_->Stdout();
  const std::vector<std::string> plain = AccessLine(out, "GET", "/nada?x=1&y=\\\"2\\\"");
  ASSERT_EQ(plain.size(), 5u) << out;
  EXPECT_TRUE(plain[0].starts_with("[api] ") && FitsMask(plain[0].substr(6), kLogTimeMask))
      << plain[0];
  EXPECT_EQ(plain[0].size(), 6 + kLogTimeMask.size() + 1);
  EXPECT_EQ(plain[1], " 404 ");
  EXPECT_TRUE(plain[2].ends_with("s ") && plain[2].find_first_of("0123456789") != std::string::npos)
      << plain[2];
  EXPECT_EQ(plain[3], "       127.0.0.1 ");
  EXPECT_EQ(AccessLine(out, "GET", "/forwarded").at(3), "     203.0.113.9 ");
  EXPECT_EQ(AccessLine(out, "GET", "/real").at(3), "    198.51.100.4 ");
  EXPECT_NE(out.find("| GET      \"/café\\n\"\n"), std::string::npos) << out;
}

TEST_F(ServiceHttpTest, KeepAliveAndHttp10) {
  HttpClient client(api_->port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MustRequest(client, "GET", "/nada").status, 404);

  HttpClient old(api_->port());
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

// ---- Start-up settings, each with its own process ----

bool PortIsFree(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_any;
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The cause of every 5xx answer reaches the operator, not only the client: one line on
// standard error after the access line, without the database password.
TEST(ServiceFailures, FiveHundredsNameTheirCauseOnStandardError) {
  ApiProcess api(ServiceOptions({{"API_MODE", "release"}, {"DB_PASSWORD", "pw-kept-quiet"}}));
  ASSERT_TRUE(api.WaitReady()) << api.Stderr();
  HttpClient client(api.port());
  EXPECT_EQ(MustRequest(client, "GET", "/cliente/listar?x=1").status, 500);
  EXPECT_EQ(MustRequest(client, "GET", "/imovel/buscar/abc").status, 500);
  EXPECT_EQ(MustRequest(client, "POST", "/cliente/cadastrar", {}, "{").status, 400);
  EXPECT_EQ(MustRequest(client, "GET", "/nothing").status, 404);
  ASSERT_TRUE(api.WaitStdout("\"/nothing\"\n"));
  const std::string err = api.Stderr();
  EXPECT_EQ(err,
            "[api] [ERROR] 500 GET \"/cliente/listar\": connecting over tcp to 127.0.0.1:1: "
            "connection refused\n"
            "[api] [ERROR] 500 GET \"/imovel/buscar/abc\": parsing unsigned integer \"abc\": "
            "invalid syntax\n");
  EXPECT_EQ(err.find("pw-kept-quiet"), std::string::npos);
}

TEST(ServiceStartUp, PortFromDotEnvAndEnvironment) {
  const int from_file = testsupport::FreePort();
  int from_env = testsupport::FreePort();
  while (from_env == from_file) from_env = testsupport::FreePort();

  ProcessOptions file_only = ServiceOptions({{"PORT", std::nullopt}});
  file_only.env_file = "PORT=" + std::to_string(from_file) + "\n";
  file_only.port = from_file;
  ApiProcess a(file_only);
  EXPECT_TRUE(a.WaitReady()) << a.Stderr();
  EXPECT_NE(a.Stdout().find("Environment variable PORT=\"" + std::to_string(from_file) + "\""),
            std::string::npos);

  ProcessOptions both = ServiceOptions({{"PORT", std::to_string(from_env)}});
  both.env_file = "PORT=1\n";
  ApiProcess b(both);
  EXPECT_EQ(b.port(), from_env);
  EXPECT_TRUE(b.WaitReady()) << b.Stderr();
}

TEST(ServiceStartUp, DefaultPort8080) {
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
  ApiProcess holder(ServiceOptions({{"API_MODE", "release"}}));
  ASSERT_TRUE(holder.WaitReady());
  const std::string taken = std::to_string(holder.port());
  struct Case {
    std::string port, mode, error;
  };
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
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    if (!c.mode.empty()) {
      EXPECT_EQ(api.Stdout(), "Rodando...\n");
    }
  }
}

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
    MustRequest(client, "GET", "/cliente/listar/");
    MustRequest(client, "GET", "/nada");
    ASSERT_TRUE(api.WaitStdout("\"/nada\"\n"));
    const std::string out = api.Stdout();
    EXPECT_TRUE(out.starts_with("Rodando...\n[api] ")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(StatusOf(AccessLine(out, "GET", "/nada")), " 404 ") << out;
  }
}

// ---- The engine's own behaviour, on the test-only server ----

#ifdef API_HTTP_TEST_SERVER

class EngineTest : public ::testing::Test {
 protected:
  static ProcessOptions Options(
      std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    ProcessOptions options;
    options.binary = API_HTTP_TEST_SERVER;
    options.env = {{"API_MODE", std::nullopt},
                   {"TRUSTED_PROXIES", std::nullopt},
                   {"MAX_BODY_BYTES", std::nullopt}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return options;
  }
  static void SetUpTestSuite() {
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
  const Response res =
      MustRequest(client, "GET", "/throw?k=v",
                  {{"Origin", "http://site.example"}, {"Authorization", "Bearer secret-token"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Content-Length"), "0");
  EXPECT_FALSE(res.Has("Content-Type"));
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");

  const Response kept = MustRequest(client, "GET", "/respond-then-throw");
  EXPECT_EQ(kept.status, 201);
  EXPECT_EQ(kept.body, "answered first");

  EXPECT_EQ(MustRequest(client, "GET", "/items/1").body, "item 1");
  ASSERT_TRUE(server_->WaitStdout("\"/items/1\"\n"));
  EXPECT_EQ(StatusOf(AccessLine(server_->Stdout(), "GET", "/throw?k=v")), " 500 ");

  const std::string err = server_->Stderr();
  const size_t report = err.find("\n\n\x1b[31m");
  ASSERT_NE(report, std::string::npos) << err;
  std::string_view rest = std::string_view(err).substr(report + 7);
  EXPECT_TRUE(FitsMask(rest, "0000/00/00 00:00:00 [Recovery] ")) << rest;
  rest.remove_prefix(31);
  EXPECT_TRUE(FitsMask(rest, kLogTimeMask)) << rest;
  EXPECT_TRUE(rest.substr(kLogTimeMask.size())
                  .starts_with(" panic recovered:\nGET /throw?k=v HTTP/1.1\r\n"))
      << rest;
  EXPECT_NE(err.find("Authorization: *\r\n"), std::string::npos);
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
  EXPECT_NE(err.find("\r\n\r\n\ndeliberate fault in the throw route\n"), std::string::npos);
  EXPECT_NE(err.find("middleware.cpp:"), std::string::npos) << "stack listing names source files";
  EXPECT_NE(err.find("deliberate fault after answering\n"), std::string::npos);
  EXPECT_NE(err.find("\x1b[0m\n"), std::string::npos);
  EXPECT_NE(err.find("\x1b[0m\n[api] [ERROR] 500 GET \"/throw\": panic recovered: deliberate fault "
                     "in the throw route\n"),
            std::string::npos)
      << "the failure line follows the recovery report";
  EXPECT_EQ(err.find("[ERROR] 201"), std::string::npos);
}

// More slow handlers than the server has I/O threads (it uses one per core of this machine).
TEST_F(EngineTest, SlowHandlersDoNotDelayOtherConnections) {
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (unsigned i = 0; i <= std::max(1u, std::thread::hardware_concurrency()); ++i) {
    slow.push_back(std::make_unique<HttpClient>(server_->port()));
    ASSERT_TRUE(slow.back()->Send("GET /sleep?ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  HttpClient quick(server_->port());
  EXPECT_EQ(MustRequest(quick, "GET", "/nothing-here").status, 404);
  EXPECT_EQ(MustRequest(quick, "GET", "/items/2").body, "item 2");
  for (auto& client : slow) {
    EXPECT_FALSE(client->HasPendingInput()) << "a slow answer came before the quick ones";
  }
  for (auto& client : slow) {
    auto res = client->Read();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body, "slept");
  }
}

TEST_F(EngineTest, FailedWritesShowUnderTheAccessLine) {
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
  EXPECT_EQ(MustRequest(client, "GET", "/items/a%2Fb").status, 404);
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
  const std::string huge(100 * 1024, 'a');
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
    HttpClient client(server_->port());
    ASSERT_TRUE(client.Send(bytes));
    auto res = client.Read();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(res->body.starts_with(R"({"message":")")) << res->body;
    EXPECT_TRUE(CorsHeaderLines(*res).empty()) << "no Origin, no cross-origin headers";
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(testsupport::Request(server_->port(), "GET", "/items/3")->body, "item 3");
}

// A page on another origin can read why the engine refused its request: the refusal is JSON
// and carries the normal cross-origin set, read from the head as far as it could be read.
TEST_F(EngineTest, RefusalsCanBeReadFromAnotherOrigin) {
  const std::string huge(100 * 1024, 'a');
  struct Case {
    std::string bytes;
    int status;
    std::string message;
    bool cross_origin;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: api.example\r\nOrigin: http://page.example\r\n"
       "Content-Length: 2000000\r\n\r\n",
       413, R"({"message":"the request body is too large"})", true},
      {"OPTIONS /echo HTTP/1.1\r\nHost: api.example\r\nOrigin: http://page.example\r\n"
       "Content-Length: 2000000\r\n\r\n",
       413, R"({"message":"the request body is too large"})", true},
      {"POST /echo HTTP/1.1\r\nHost: api.example\r\nOrigin: http://api.example\r\n"
       "Content-Length: 2000000\r\n\r\n",
       413, R"({"message":"the request body is too large"})", false},
      {"GET /x HTTP/1.1\r\nOrigin: http://page.example\r\nHost: a\r\nX-Big: " + huge +
           "\r\n\r\n",
       431, R"({"message":"the request head is too large"})", true},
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
  }
}

TEST_F(EngineTest, AbsoluteFormTargets) {
  HttpClient client(server_->port());
  EXPECT_EQ(MustRequest(client, "GET", "http://example.com/items/4?x").body, "item 4");
  const Response preflight = MustRequest(client, "OPTIONS", "http://api.example/items/4",
                                         {{"Host", "other"}, {"Origin", "http://api.example"}});
  EXPECT_EQ(preflight.status, 404) << "same origin by the target's host";
}

TEST_F(EngineTest, BodiesLimitsAndContinue) {
  HttpClient client(server_->port());
  const std::string body(1 << 20, 'b');
  const Response echoed = MustRequest(client, "POST", "/echo", {}, body);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body.size(), body.size());

  ASSERT_TRUE(
      client.Send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  EXPECT_EQ(client.Read()->body, "hello world");

  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.Read();
  ASSERT_TRUE(interim) << interim.error().text;
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("ping"));
  EXPECT_EQ(client.Read()->body, "ping");

  HttpClient large(server_->port());
  ASSERT_TRUE(
      large.Send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(body.size() + 1) + "\r\n\r\n"));
  auto refused = large.Read();
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(large.WaitClosed());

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
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1100) GTEST_SKIP() << "this test process may not open 1000 connections";
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server_->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->Send("GET /items/1 HTTP/1.1\r\nHo"));
    }
  }
  EXPECT_EQ(testsupport::Request(server_->port(), "GET", "/items/5")->body, "item 5");
  EXPECT_TRUE(idle.front()->WaitClosed()) << "a silent connection ends after the header time limit";
  EXPECT_TRUE(idle.back()->WaitClosed()) << "a half-sent head ends after the header time limit";

  HttpClient kept(server_->port());
  EXPECT_EQ(MustRequest(kept, "GET", "/items/6").body, "item 6");
  EXPECT_TRUE(kept.WaitClosed()) << "a kept-alive connection ends after the idle time limit";
}

TEST(EngineSettings, AllProxiesTrustedWarnsAndBelievesForwardingHeaders) {
  ProcessOptions options;
  options.binary = API_HTTP_TEST_SERVER;
  options.env = {{"API_MODE", std::nullopt}, {"TRUSTED_PROXIES", "*"}};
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
  EXPECT_NE(strict.Stdout().find("|       127.0.0.1 | GET      \"/spoofed\"\n"), std::string::npos)
      << strict.Stdout();
}

#else

TEST(EngineTest, Unavailable) {
  GTEST_SKIP() << "built without API_HTTP_TEST_SERVER: the engine's own tests did not run";
}

#endif  // API_HTTP_TEST_SERVER

}  // namespace
