// Every text field takes SQL-looking text as data: stored and read back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/service.h"

namespace testsupport {
namespace {

class InjectionTest : public ServiceTest {};

// JSON string literals, and the text each one stands for.
const std::vector<std::pair<std::string, std::string>> kTexts = {
    {R"('; DROP TABLE clientes; --)", "'; DROP TABLE clientes; --"},
    {R"(x' OR '1'='1)", "x' OR '1'='1"},
    {R"($1)", "$1"},
    {R"(\\'; SELECT pg_sleep(10); --)", "\\'; SELECT pg_sleep(10); --"},
    {R"(\"quoted\"; DELETE FROM funcionarios)", "\"quoted\"; DELETE FROM funcionarios"},
    {R"(a\u0000b)", ""},  // a text column cannot hold NUL: refused rather than cut short
};

// Builds {"m1":"v","m2":"v",...}.
std::string Body(const std::vector<std::string>& members, const std::string& literal) {
  std::string body = "{";
  for (const auto& m : members) {
    if (body.size() > 1) body += ",";
    body += "\"" + m + "\":\"" + literal + "\"";
  }
  return body + "}";
}

TEST_F(InjectionTest, TextFieldsAreStoredLiterally) {
  struct Entity {
    const char* route;
    std::vector<std::string> members;
    const char* query;  // every stored text column of the one row, joined with '|'
  };
  const Entity entities[] = {
      {"/cliente/cadastrar", {"cpf", "nome", "estado_civil"},
       "SELECT concat_ws('|', cpf, nome, estado_civil) FROM clientes"},
      {"/funcionario/cadastro", {"nome", "cpf", "estado_civil", "data_pagamento", "funcao"},
       "SELECT concat_ws('|', nome, cpf, estado_civil, data_pagamento, funcao) FROM funcionarios"},
      {"/condominio/cadastrar", {"nome", "aminidades", "status", "rua", "cidade", "estado", "cep"},
       "SELECT concat_ws('|', c.nome, c.aminidades, c.status, e.rua, e.cidade, e.estado, e.cep) "
       "FROM condominios c JOIN enderecos e ON e.id = c.id_endereco"},
      {"/imovel/cadastrar", {"tipo", "estado"}, "SELECT concat_ws('|', tipo, estado) FROM imoveis"},
  };
  for (const auto& [literal, text] : kTexts) {
    for (const auto& e : entities) {
      SCOPED_TRACE(std::string(e.route) + " " + literal);
      ASSERT_TRUE(db().Reset());
      auto res = Post(e.route, Body(e.members, literal));
      if (text.empty()) {
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(db().Scalar("SELECT (SELECT count(*) FROM clientes) + (SELECT count(*) FROM "
                              "funcionarios) + (SELECT count(*) FROM enderecos) + (SELECT "
                              "count(*) FROM condominios) + (SELECT count(*) FROM imoveis)"),
                  "0");
        continue;
      }
      EXPECT_EQ(res.status, 200) << res.body;
      std::string want;
      for (size_t i = 0; i < e.members.size(); ++i) want += (i ? "|" : "") + text;
      EXPECT_EQ(db().Scalar(e.query), want);
    }
  }
  // The login compares the CPF as data too.
  ASSERT_TRUE(db().Reset());
  ASSERT_EQ(Post("/cliente/cadastrar", R"({"cpf":"1","senha":"p"})").status, 200);
  EXPECT_EQ(Post("/Login", R"({"cpf":"x' OR '1'='1","password":"p"})").body,
            R"({"message":"Credenciais Inválidas"})");
  EXPECT_EQ(Count("clientes"), "1");
}

}  // namespace
}  // namespace testsupport
