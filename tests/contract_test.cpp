// docs/openapi.yaml against the running service: the routes it registers, and real answers of
// every route (successes, failures, the engine's own answers) checked against the document's
// schemas, member order included, by tools/openapi/validate.mjs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/paths.h"
#include "tests/support/service.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

const fs::path kTools = fs::path(SourceDir()) / "tools" / "openapi";

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// What the validator reads: the routes, then one entry per answer.
class Recorder {
 public:
  void Route(std::string route) { routes_.push_back(JsonString(route)); }

  // `key` is "operation" (a route as "GET /imovel/buscar/:id") or "response" (a named response
  // of the document).
  void Add(std::string_view key, std::string_view name, const Response& res) {
    // The body is stored as a JSON string rather than as nested JSON, so the validator gets its
    // exact text, with the member order intact, and a body that is not JSON can be recorded too.
    exchanges_.push_back("{" + JsonString(key) + ":" + JsonString(name) +
                         ",\"status\":" + std::to_string(res.status) +
                         ",\"contentType\":" + JsonString(res.Header("Content-Type")) +
                         ",\"location\":" + JsonString(res.Header("Location")) +
                         ",\"body\":" + JsonString(res.body) + "}");
  }

  std::string Json() const { return "{\"routes\":[" + Join(routes_) + "],\"exchanges\":[" +
                                    Join(exchanges_) + "]}"; }

 private:
  // An empty result marks the first item, which gets no comma. This works because no item is ever
  // empty: each has at least its quotes or braces.
  static std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",\n") + item;
    return out;
  }
  std::vector<std::string> routes_, exchanges_;
};

class ContractTest : public ServiceTest {
 protected:
  // The route is the pattern used in the document and the target is what is really requested, for
  // example "/imovel/buscar/:id" and "/imovel/buscar/404". A wrong status does not stop the
  // method, so the answer is recorded in either case.
  void Expect(std::string_view method, std::string_view route, std::string_view target,
              std::string_view body, int status, const Headers& headers = {}) {
    const Response res = Call(method, target, body, headers);
    EXPECT_EQ(res.status, status) << method << " " << target << ": " << res.body;
    recorder_.Add("operation", std::string(method) + " " + std::string(route), res);
  }

  // Bytes sent as they are, for the answers the engine gives before any route.
  void ExpectRaw(std::string_view response, std::string_view bytes, int status) {
    // A connection of its own for each call. If sending or reading fails, the ASSERT leaves the
    // method before anything is recorded.
    HttpClient client(api().port());
    ASSERT_TRUE(client.Send(bytes));
    auto res = client.Read();
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, status);
    recorder_.Add("response", response, *res);
  }

  // The route lines the service prints in debug mode, as "METHOD /path".
  void RecordRoutes() {
    // A second service process, started with API_MODE overridden, is used only for its printed
    // routes; the requests of the test go to the fixture's own service.
    ApiProcess debug(ServiceOptions({{"API_MODE", std::nullopt}}));
    ASSERT_TRUE(debug.WaitReady()) << debug.Stderr();
    const std::string out = debug.Stdout();
    size_t start = 0;
    // Only lines closed by a newline are looked at; a last line without one is ignored.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      if (line.find(" --> ") == std::string::npos) continue;
      // The widths 15 and 255 in the format leave one byte each for the terminating zero. Each
      // field stops at white space, so whatever follows the path on the line is dropped.
      char method[16], path[256];
      ASSERT_EQ(std::sscanf(line.c_str(), "[api-debug] %15s %255s", method, path), 2) << line;
      recorder_.Route(std::string(method) + " " + path);
    }
  }

  Recorder recorder_;
};

TEST_F(ContractTest, AnswersFitTheOpenApiDocument) {
  if (!fs::exists(kTools / "node_modules")) {
    // Without the validator the test is skipped, unless API_CONTRACT_REQUIRED is set, whatever its
    // value; then its absence is a failure and cannot pass unnoticed.
    if (std::getenv("API_CONTRACT_REQUIRED") != nullptr) {
      FAIL() << "run `npm ci` in " << kTools << " first";
    }
    GTEST_SKIP() << "the validator is not installed: run `npm ci` in " << kTools;
  }
  // An ASSERT inside RecordRoutes only returns from that method, so the wrapper is needed to stop
  // the test here.
  ASSERT_NO_FATAL_FAILURE(RecordRoutes());

  // The lists are asked for before anything is registered, so their empty form is checked as well;
  // the same four are repeated further down with rows in them.
  Expect("GET", "/cliente/listar", "/cliente/listar", "", 200);
  Expect("GET", "/funcionario/todos", "/funcionario/todos", "", 200);
  Expect("GET", "/condominio/listar", "/condominio/listar", "", 200);
  Expect("GET", "/imovel/listar", "/imovel/listar", "", 200);

  // Comes before the property, which refers to condominium 1; without it the join would hide the
  // property from the list and lookup.
  Expect("POST", "/condominio/cadastrar", "/condominio/cadastrar",
         R"({"nome":"Solar","quantidade_imoveis":12,"aminidades":"piscina","taxa":10.75,)"
         R"("ano_construcao":1999,"status":"ativo","rua":"Rua A","numero":42,"cidade":"Recife",)"
         R"("estado":"PE","cep":"50000-000"})",
         200);
  Expect("POST", "/condominio/cadastrar", "/condominio/cadastrar", "[]", 400);
  Expect("POST", "/imovel/cadastrar", "/imovel/cadastrar",
         R"({"id":99,"tipo":"apto","preco":300000,"area_total":80,"estado":"novo",)"
         R"("num_quartos":3,"num_banheiros":2,"id_condominio":1})",
         200);
  Expect("POST", "/imovel/cadastrar", "/imovel/cadastrar", R"({"preco":-1})", 400);
  Expect("POST", "/cliente/cadastrar", "/cliente/cadastrar",
         R"({"cpf":"111","nome":"Ana","numero_de_filhos":2,"estado_civil":"casada",)"
         R"("renda":5000,"senha":"s1","created_at":"2024-05-01T12:30:00.5-03:00"})",
         200);
  Expect("POST", "/cliente/cadastrar", "/cliente/cadastrar", "", 400);
  Expect("POST", "/funcionario/cadastro", "/funcionario/cadastro",
         R"({"nome":"Bia","cpf":"222","numero_de_filhos":1,"estado_civil":"solteira",)"
         R"("renda":7000,"data_pagamento":"dia 5","carga_horaria":40.5,"creci":-7,)"
         R"("funcao":"corretora","password":"f1"})",
         200);
  Expect("POST", "/funcionario/cadastro", "/funcionario/cadastro", "{", 400);

  Expect("GET", "/cliente/listar", "/cliente/listar", "", 200);
  Expect("GET", "/funcionario/todos", "/funcionario/todos", "", 200);
  Expect("GET", "/condominio/listar", "/condominio/listar", "", 200);
  Expect("GET", "/imovel/listar", "/imovel/listar", "", 200);
  // Pages, filters, tags and compression.
  Expect("GET", "/imovel/listar", "/imovel/listar?limit=1&after=0&cidade=Recife&estado=PE&tipo=apto"
         "&imovel_estado=novo&preco_min=1&preco_max=999999&quartos_min=1&id_condominio=1", "", 200);
  Expect("GET", "/imovel/listar", "/imovel/listar?limit=1001", "", 400);
  Expect("GET", "/condominio/listar", "/condominio/listar?limit=1&after=0", "", 200);
  Expect("GET", "/cliente/listar", "/cliente/listar?limit=5&cpf=111&nome=An", "", 200);
  Expect("GET", "/cliente/listar", "/cliente/listar?after=-1", "", 400);
  Expect("GET", "/funcionario/todos", "/funcionario/todos?nome=Bia", "", 200);
  Expect("GET", "/funcionario/todos", "/funcionario/todos?limit=x", "", 400);
  // The tag must belong to the list as it is now: a condominium registered between these two
  // requests would change the body, and the answer would no longer be 304.
  const std::string tag = Call("GET", "/condominio/listar").Header("ETag");
  Expect("GET", "/condominio/listar", "/condominio/listar", "", 304, {{"If-None-Match", tag}});
  Expect("GET", "/imovel/listar", "/imovel/listar", "", 200, {{"Accept-Encoding", "identity"}});

  Expect("GET", "/imovel/buscar/:id", "/imovel/buscar/1", "", 200);
  Expect("GET", "/imovel/buscar/:id", "/imovel/buscar/404", "", 200);
  Expect("GET", "/imovel/buscar/:id", "/imovel/buscar/%20", "", 400);
  Expect("GET", "/imovel/buscar/:id", "/imovel/buscar/abc", "", 500);

  // Changes the employee's password from f1 to f2, so the login with cpf 222 below has to use f2.
  // The login with 111 is the client's, through the same route.
  Expect("POST", "/funcionario/atualizar/:id", "/funcionario/atualizar/1",
         R"({"nome":"Bia Souza","cpf":"222","password":"f2"})", 200);
  Expect("POST", "/funcionario/atualizar/:id", "/funcionario/atualizar/%20", "{}", 400);
  Expect("POST", "/funcionario/atualizar/:id", "/funcionario/atualizar/abc", "{}", 500);

  Expect("POST", "/Login", "/Login", R"({"cpf":"222","password":"f2"})", 200);
  Expect("POST", "/Login", "/Login", R"({"cpf":"111","password":"s1"})", 200);
  Expect("POST", "/Login", "/Login", R"({"cpf":"111","password":"wrong"})", 500);
  Expect("POST", "/Login", "/Login", "1", 400);

  // These three answers come from paths that differ slightly from a registered one: in the case of
  // a letter, or by a slash at the end. Their status is not compared here, only recorded for the
  // validator.
  recorder_.Add("response", "NotFound", Call("GET", "/login"));
  recorder_.Add("response", "MovedPermanently", Call("GET", "/cliente/listar/?x=1"));
  recorder_.Add("response", "TemporaryRedirect", Call("POST", "/cliente/cadastrar/", "{}"));
  // The head announces 2000000 bytes but none are sent, so the answer has to come from the
  // announced length alone.
  ExpectRaw("TooLarge",
            "POST /cliente/cadastrar HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n", 413);
  ExpectRaw("HeadTooLarge",
            "GET /cliente/listar HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'a') +
                "\r\n\r\n",
            431);
  // HTTP/1.1 requires a Host header, and this request has none.
  ExpectRaw("MalformedHead", "GET /cliente/listar HTTP/1.1\r\n\r\n", 400);

  const fs::path exchanges = fs::path(api().workdir()) / "exchanges.json";
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // validator opens it.
  std::ofstream(exchanges) << recorder_.Json();
  const fs::path output = fs::path(api().workdir()) / "validate.out";
  // Both output streams of the validator go into one file, whose text becomes the failure message
  // if the exit status is not 0.
  const std::string command = "node " + (kTools / "validate.mjs").string() + " " +
                              (fs::path(SourceDir()) / "docs" / "openapi.yaml").string() +
                              " " + exchanges.string() + " >" + output.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << report;
}

}  // namespace
}  // namespace testsupport
