// Clients, employees and login, end to end through the running service.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/service.h"

namespace testsupport {
namespace {

// Drives registration, listing, update and login over HTTP and cross-checks the stored rows
// through db(). The helpers build JSON bodies by plain concatenation, so their arguments must not
// hold characters that JSON escapes. Expected ids are literals that start at 1, so a test relies
// on empty tables and restarted id sequences. Before comparing a whole stored row as text, a test
// overwrites its timestamps by SQL so that the expected body is fixed.
class PessoasTest : public ServiceTest {
 protected:
  // Leaves out the remaining members, which then read back as 0 and empty text (see ClientList).
  static std::string Cliente(std::string_view cpf, std::string_view senha) {
    return std::string(R"({"cpf":")") + std::string(cpf) + R"(","nome":"Ana","senha":")" +
           std::string(senha) + R"("})";
  }
  // The negative creci and the fractional carga_horaria must survive the round trip: LoginMatrix
  // expects -7 and 40.5 back. The password member is "password" here but "senha" for a client.
  static std::string Funcionario(std::string_view cpf, std::string_view password) {
    return std::string(R"({"cpf":")") + std::string(cpf) + R"(","nome":"Bia","creci":-7,)" +
           R"("carga_horaria":40.5,"password":")" + std::string(password) + R"("})";
  }
  // Keeps just the body; tests that need the status or a header post to /Login themselves.
  static std::string Login(std::string_view cpf, std::string_view password) {
    return Post("/Login", std::string(R"({"cpf":")") + std::string(cpf) + R"(","password":")" +
                              std::string(password) + R"("})")
        .body;
  }
};

// How timestamps that the request did not set are written. Registration answers with the bound
// request rather than the stored row, so these appear even though the row gets an id of its own.
constexpr char kZeroTimes[] =
    R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z")";

TEST_F(PessoasTest, ClientRegistrationEchoesBodyAndKeepsAHash) {
  // "CPF" in capitals checks that member names bind whatever their case; the answer writes it as
  // "cpf".
  auto res = Post("/cliente/cadastrar",
                  R"({"id":5,"CPF":"123","nome":"Ana","numero_de_filhos":2,"estado_civil":"casada",)"
                  R"("renda":3000,"senha":"s3nha","created_at":"2024-05-06T07:08:09Z"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"cliente":{"id":5,"cpf":"123","nome":"Ana","numero_de_filhos":2,)"
            R"("estado_civil":"casada","renda":3000,"created_at":"2024-05-06T07:08:09Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"}})");
  // A second client with the same password, so that the two stored hashes can be compared.
  ASSERT_EQ(Post("/cliente/cadastrar", R"({"senha":"s3nha"})").status, 200);

  const std::string a = db().Scalar("SELECT senha FROM clientes WHERE id = 1");
  const std::string b = db().Scalar("SELECT senha FROM clientes WHERE id = 2");
  // A bcrypt string has 60 characters: 7 for the "$2b$10$" prefix (10 is the cost), 22 for the
  // salt and 31 for the hash.
  EXPECT_EQ(a.size(), 60u);
  EXPECT_TRUE(a.starts_with("$2b$10$")) << a;
  // Equal passwords must give different hashes, since each is salted separately.
  EXPECT_NE(a, b);
  // The id 5 sent by the caller is echoed in the answer but not stored; the database numbers the
  // row.
  EXPECT_EQ(db().Scalar("SELECT id || '|' || cpf FROM clientes WHERE id = 1"), "1|123");
}

TEST_F(PessoasTest, ClientList) {
  EXPECT_EQ(Get("/cliente/listar").body, R"({"clientes":null})");
  ASSERT_EQ(Post("/cliente/cadastrar", Cliente("1", "x")).status, 200);
  // An empty object is a valid registration: it is stored with empty text and zeros, which the
  // list below shows as such and not as null.
  ASSERT_EQ(Post("/cliente/cadastrar", "{}").status, 200);
  ASSERT_TRUE(db().Exec("UPDATE clientes SET created_at = '2020-01-01', updated_at = '2020-01-01'"));
  auto res = Get("/cliente/listar");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"clientes":[{"id":1,"cpf":"1","nome":"Ana","numero_de_filhos":0,"estado_civil":"",)"
            R"("renda":0,"created_at":"2020-01-01T00:00:00Z","updated_at":"2020-01-01T00:00:00Z"},)"
            R"({"id":2,"cpf":"","nome":"","numero_de_filhos":0,"estado_civil":"","renda":0,)"
            R"("created_at":"2020-01-01T00:00:00Z","updated_at":"2020-01-01T00:00:00Z"}]})");

  // Written by SQL because the service itself refuses a negative renda. One unreadable row fails
  // the whole list, so the good row 1 is not returned either. The message counts columns from 0:
  // id is 0 and renda is 5.
  ASSERT_TRUE(db().Exec("UPDATE clientes SET renda = -1 WHERE id = 2"));
  res = Get("/cliente/listar");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"message":"database: column 5 \"renda\": cannot read \"-1\" into an unsigned 64-bit integer: invalid syntax"})");
}

TEST_F(PessoasTest, BadClientBodies) {
  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  // A body that does not bind answers 400; one that binds but cannot be stored answers 500.
  // 18446744073709551616 is 2^64, one past uint64, so binding fails. 9223372036854775808 is 2^63,
  // which fits uint64 and is refused only as a database parameter.
  const Case cases[] = {
      {"", 400, "EOF"},
      {"[]", 400, "json: cannot read array into Cliente"},
      {R"({"renda":-1})", 400, R"(json: cannot read number -1 into member \"renda\" of Cliente (uint64))"},
      {R"({"renda":1.5})", 400, R"(json: cannot read number 1.5 into member \"renda\" of Cliente (uint64))"},
      {R"({"renda":18446744073709551616})", 400,
       R"(json: cannot read number 18446744073709551616 into member \"renda\" of Cliente (uint64))"},
      {R"({"renda":9223372036854775808})", 500,
       "database: parameter $5: unsigned values of 2^63 or more are not supported"},
      {R"({"senha":"0123456789012345678901234567890123456789012345678901234567890123456789012"})", 500,
       "password is longer than 72 bytes"},
  };
  for (const auto& c : cases) {
    auto res = Post("/cliente/cadastrar", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    // The message is spliced in as it stands, so the table holds it already JSON-escaped, with a
    // backslash before each inner quote.
    EXPECT_EQ(res.body, std::string(R"({"message":")") + c.message + "\"}") << c.body;
  }
  // Covers the 500 cases too: a failure after binding must leave no row behind.
  EXPECT_EQ(Count("clientes"), "0");
}

TEST_F(PessoasTest, EmployeeRegistrationAndList) {
  auto res = Post("/funcionario/cadastro",
                  R"({"nome":"Bia","cpf":"9","numero_de_filhos":1,"estado_civil":"s","renda":10,)"
                  R"("data_pagamento":"dia 5","carga_horaria":40.5,"funcao":"corretora","password":"p"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            std::string(R"({"Funcionario":{"id":0,"nome":"Bia","cpf":"9","numero_de_filhos":1,)") +
                R"("estado_civil":"s","renda":10,"data_pagamento":"dia 5","carga_horaria":40.5,)" +
                R"("creci":0,"funcao":"corretora",)" + kZeroTimes + "}}");
  EXPECT_EQ(db().Scalar("SELECT creci FROM funcionarios"), "0");  // 0, not NULL
  EXPECT_EQ(Get("/funcionario/todos").status, 200);

  // A NULL creci is listed as 0, unlike a NULL nome, which is an error (see LoginEdgeCases).
  ASSERT_TRUE(db().Exec("UPDATE funcionarios SET creci = NULL, created_at = '2021-02-03 04:05:06', "
                        "updated_at = '2021-02-03 04:05:06'"));
  EXPECT_EQ(Get("/funcionario/todos").body,
            R"({"Funcionarios":[{"id":1,"nome":"Bia","cpf":"9","numero_de_filhos":1,"estado_civil":"s",)"
            R"("renda":10,"data_pagamento":"dia 5","carga_horaria":40.5,"creci":0,"funcao":"corretora",)"
            R"("created_at":"2021-02-03T04:05:06Z","updated_at":"2021-02-03T04:05:06Z"}]})");

}

// A float that JSON cannot carry (PostgreSQL keeps NaN and the infinities) fails the list and the
// login that would write it: 500 with the writer's text, never a success with an empty body, and
// the failure line on standard error.
TEST_F(PessoasTest, UnwritableFloatFailsListAndLogin) {
  // The password has to be right in the loop below, so that login gets as far as writing the
  // employee.
  ASSERT_EQ(Post("/funcionario/cadastro", Funcionario("9", "pw")).status, 200);
  std::string login_id;  // of the last failed login, as its answer names it
  for (const auto& c : kUnwritableFloats) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(db().Exec(std::string("UPDATE funcionarios SET carga_horaria = '") + c.value + "'"));
    const std::string body = std::string(R"({"message":")") + c.message + R"("})";
    const Response list = Get("/funcionario/todos");
    const Response login = Post("/Login", R"({"cpf":"9","password":"pw"})");
    for (const Response& res : {list, login}) {
      EXPECT_EQ(res.status, 500);
      EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res.body, body);
    }
    login_id = login.Header("X-Request-Id");
  }
  // login_id comes from the last round, so the last entry of kUnwritableFloats must be the one
  // reported as -Inf. The id ties the log line to that one request.
  EXPECT_TRUE(api().WaitStderr(R"(500 POST "/Login" id=)" + login_id + ": json: cannot write -Inf"))
      << api().Stderr();
}

TEST_F(PessoasTest, EmptyEmployeeListIsNull) {
  EXPECT_EQ(Get("/funcionario/todos").body, R"({"Funcionarios":null})");
}

TEST_F(PessoasTest, EmployeeUpdateIsAFullReplacement) {
  ASSERT_EQ(Post("/funcionario/cadastro", Funcionario("9", "old")).status, 200);
  // The id in the path picks the row; the 55 in the body is ignored, as the query below shows.
  auto res = Post("/funcionario/atualizar/1", R"({"id":55,"nome":"Carla","cpf":"9"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"mensagem":"Dados atualizados com sucesso"})");
  // Members left out are reset: creci goes from -7 to 0 and carga_horaria from 40.5 to 0.
  // concat_ws skips NULLs, so the trailing "|" proves that funcao is empty text and not NULL.
  EXPECT_EQ(db().Scalar("SELECT concat_ws('|', id, nome, cpf, creci, carga_horaria, funcao) FROM funcionarios"),
            "1|Carla|9|0|0|");
  // The password was left out: the kept value of the empty password now logs in.
  EXPECT_TRUE(Login("9", "").starts_with(R"({"sucesso":{"id":1,"nome":"Carla")"));
  EXPECT_EQ(Login("9", "old"), R"({"message":"Credenciais Inválidas"})");

  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* response;
  };
  // An id that matches no row still answers 200. "abc" with an empty body gives EOF, so the body
  // is read before the id is parsed. 18446744073709551615 is 2^64-1: it parses, then fails as a
  // parameter, while 2^64 already fails to parse.
  const Case cases[] = {
      {"/funcionario/atualizar/999", "{}", 200, R"({"mensagem":"Dados atualizados com sucesso"})"},
      {"/funcionario/atualizar/%20", "{}", 400, R"({"message":"Identificador de Funcionário inválido"})"},
      {"/funcionario/atualizar/abc", "{}", 500, R"({"message":"parsing unsigned integer \"abc\": invalid syntax"})"},
      {"/funcionario/atualizar/abc", "", 400, R"({"message":"EOF"})"},
      {"/funcionario/atualizar/18446744073709551615", "{}", 500,
       R"({"message":"database: parameter $11: unsigned values of 2^63 or more are not supported"})"},
      {"/funcionario/atualizar/18446744073709551616", "{}", 500,
       R"({"message":"parsing unsigned integer \"18446744073709551616\": value out of range"})"},
  };
  for (const auto& c : cases) {
    res = Post(c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.response) << c.target;
  }
  // None of the cases above may touch the existing row, not even those that answered 200.
  EXPECT_EQ(db().Scalar("SELECT nome FROM funcionarios"), "Carla");
}

TEST_F(PessoasTest, LoginMatrix) {
  ASSERT_EQ(Post("/funcionario/cadastro", Funcionario("111", "func")).status, 200);
  ASSERT_EQ(Post("/cliente/cadastrar", Cliente("111", "cli")).status, 200);
  ASSERT_EQ(Post("/cliente/cadastrar", Cliente("222", "cli2")).status, 200);
  ASSERT_TRUE(db().Exec("INSERT INTO clientes (cpf, nome, numero_de_filhos, estado_civil, renda, senha) "
                        "VALUES ('333', 'Plain', 0, '', 0, 'Texto')"));
  ASSERT_TRUE(db().Exec("UPDATE funcionarios SET created_at = '2020-01-01', updated_at = '2020-01-01'"));

  const std::string employee =
      R"({"sucesso":{"id":1,"nome":"Bia","cpf":"111","numero_de_filhos":0,"estado_civil":"",)"
      R"("renda":0,"data_pagamento":"","carga_horaria":40.5,"creci":-7,"funcao":"",)"
      R"("created_at":"2020-01-01T00:00:00Z","updated_at":"2020-01-01T00:00:00Z"}})";
  const char* denied = R"({"message":"Credenciais Inválidas"})";
  // One byte past the 72 that registration accepts; login answers with the ordinary denial instead
  // of the length message.
  const std::string long_pw(73, 'p');
  struct Case {
    std::string cpf, password, want;
  };
  const Case cases[] = {
      {"111", "func", employee},
      {"111", "cli", denied},  // the employee wins; the client is not tried
      {"222", "cli2", ""},     // checked by prefix below
      {"222", "CLI2", denied},
      {"333", "Texto", ""},
      {"333", "texto", denied},
      {"444", "", denied},
      {"111 ", "func", denied},  // CPFs are compared as given
      {"222", long_pw, denied},
  };
  for (const auto& c : cases) {
    auto res = Post("/Login", R"({"cpf":")" + c.cpf + R"(","password":")" + c.password + R"("})");
    // An empty want marks a client that logs in. Its timestamps were not fixed above, so only the
    // start of the body is compared.
    if (c.want.empty()) {
      EXPECT_EQ(res.status, 200) << c.cpf;
      EXPECT_TRUE(res.body.starts_with(R"({"sucesso":{"id":)")) << res.body;
      EXPECT_EQ(res.body.find("senha"), std::string::npos);
      // Only employees have data_pagamento, so its absence shows that the answer describes a
      // client.
      EXPECT_EQ(res.body.find("data_pagamento"), std::string::npos);
    } else {
      EXPECT_EQ(res.body, c.want) << c.cpf << " / " << c.password;
      // A denial is answered with 500; 400 is kept for a body that does not bind, as the last line
      // checks.
      EXPECT_EQ(res.status, c.want == denied ? 500 : 200);
    }
  }
  EXPECT_EQ(Post("/Login", "not json").status, 400);
}

TEST_F(PessoasTest, LoginEdgeCases) {
  // A client registered with {} logs in with {}.
  ASSERT_EQ(Post("/cliente/cadastrar", "{}").status, 200);
  // The missing members bind as empty text, which matches the empty CPF and the hash of the empty
  // password stored above.
  auto res = Post("/Login", "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.starts_with(R"({"sucesso":{"id":1,"cpf":"","nome":"")")) << res.body;

  // An unreadable employee row answers 400 with the reader's text; clients are not consulted.
  ASSERT_EQ(Post("/funcionario/cadastro", "{}").status, 200);
  // The constraint has to go before the NULL can be stored. The client that just logged in with
  // the same body is still there, so a 200 would mean that login had moved on to it.
  ASSERT_TRUE(db().Exec("ALTER TABLE funcionarios ALTER nome DROP NOT NULL; UPDATE funcionarios SET nome = NULL"));
  res = Post("/Login", "{}");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"message":"database: column 1 \"nome\": NULL cannot be read into text"})");
}

TEST_F(PessoasTest, NoAnswerCarriesAPassword) {
  // Both passwords share the stem "segredo", so one search finds either of them.
  const std::string bodies[] = {Cliente("1", "segredo-cli"), Funcionario("2", "segredo-func")};
  std::string all = Post("/cliente/cadastrar", bodies[0]).body + Post("/funcionario/cadastro", bodies[1]).body +
                    Get("/cliente/listar").body + Get("/funcionario/todos").body +
                    Login("1", "segredo-cli") + Login("2", "segredo-func");
  // Looks for the passwords, both member names and the bcrypt prefix, so neither a plain value nor
  // a hash may appear in the joined answers.
  for (const char* needle : {"segredo", "senha", "password", "$2b$"}) {
    EXPECT_EQ(all.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(api().Stdout().find("segredo"), std::string::npos);
  EXPECT_EQ(api().Stderr().find("segredo"), std::string::npos);
}

}  // namespace
}  // namespace testsupport
