// A table whose columns moved under the running service (a column dropped and added again, as an
// ordinary migration does). The migration is done on this test binary's own throw-away cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/service.h"

namespace testsupport {
namespace {

class SchemaChangeTest : public ServiceTest {
 protected:
  void TearDown() override { EXPECT_TRUE(db().RestoreSchema()); }
};

// Rows are read by position: after the migration the employee's kept password lands where
// creci, a nullable number, is read. The reads fail, and neither the answers nor the service's
// output show the password; the failure names its column instead.
TEST_F(SchemaChangeTest, MovedPasswordColumnIsNamedNeverShown) {
  ASSERT_EQ(Post("/funcionario/cadastro", R"({"cpf":"9","nome":"Bia","password":"pw"})").status,
            200);
  const std::string hash = db().Scalar("SELECT password FROM funcionarios");
  ASSERT_TRUE(hash.starts_with("$2b$10$")) << hash;
  ASSERT_EQ(Get("/funcionario/todos").status, 200);

  ASSERT_TRUE(db().Exec("ALTER TABLE funcionarios DROP COLUMN creci; "
                        "ALTER TABLE funcionarios ADD COLUMN creci bigint;"));
  const std::string failure =
      R"(database: column 8 \"password\": cannot read column \"password\" into a nullable )"
      R"(signed 64-bit integer: invalid syntax)";

  auto list = Get("/funcionario/todos");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(list.body, R"({"message":")" + failure + R"("})");

  // Login answers a lookup that fails 400, as it always has.
  auto login = Post("/Login", R"({"cpf":"9","password":"pw"})");
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(login.body, R"({"message":")" + failure + R"("})");

  EXPECT_TRUE(api().WaitStderr(R"(500 GET "/funcionario/todos")")) << api().Stderr();
  for (const auto& [what, text] : {std::pair{"list", list.body}, std::pair{"login", login.body},
                                   std::pair{"stderr", api().Stderr()},
                                   std::pair{"stdout", api().Stdout()}}) {
    EXPECT_EQ(text.find(hash), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("$2b$"), std::string::npos) << what << ": " << text;
  }
}

// Migrations run while clients read every list and look a property up over and over: each answer
// is the rows as they are or a 500, never another statement's rows or none (an empty list, the
// all-zero record); the process lives through it, and every path is right again afterwards
// without a restart. Each change is made the way an operator would, one statement at a time,
// while the service's sessions hold prepared statements of the tables being changed.
TEST_F(SchemaChangeTest, ReadsUnderMigrationsAreRightOrFail) {
  ASSERT_TRUE(db().Exec(
      "INSERT INTO enderecos (rua, numero, cidade, estado, cep) "
      "SELECT 'rua ' || g, g, 'cidade', 'UF', '0000' FROM generate_series(1, 60) g;"
      "INSERT INTO condominios (nome, quantidade_imoveis, aminidades, taxa, ano_construcao, "
      "status, id_endereco) SELECT 'cond ' || g, g, 'piscina', 1.5, 2000, 'ok', g "
      "FROM generate_series(1, 60) g;"
      "INSERT INTO clientes (cpf, nome, numero_de_filhos, estado_civil, renda, senha) "
      "SELECT 'cpf' || g, 'nome ' || g, g, 'solteiro', 1000 * g, 'x' FROM generate_series(1, 60) g;"
      "INSERT INTO funcionarios (nome, cpf, numero_de_filhos, estado_civil, renda, data_pagamento, "
      "carga_horaria, creci, password, funcao) SELECT 'f' || g, 'fcpf' || g, 1, 'casado', 10, "
      "'5', 40, g, 'x', 'corretor' FROM generate_series(1, 60) g;"
      "INSERT INTO imoveis (tipo, preco, area_total, estado, num_quartos, num_banheiros, "
      "id_condominio) SELECT 'casa', 100 * g, 50, 'novo', 2, 1, g FROM generate_series(1, 60) g;"));
  const std::string lookup = "/imovel/buscar/" + db().Scalar("SELECT min(id) + 7 FROM imoveis");
  const std::vector<std::string> paths = {"/cliente/listar", "/condominio/listar",
                                          "/funcionario/todos", "/imovel/listar", lookup};
  std::map<std::string, std::string> expected;
  for (const auto& path : paths) {
    const Response res = Get(path);
    ASSERT_EQ(res.status, 200) << path << " " << res.body;
    ASSERT_GT(res.body.size(), 200u) << path;
    expected[path] = res.body;
  }
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"ALTER TABLE clientes ADD COLUMN x int", "ALTER TABLE clientes DROP COLUMN x"},
      {"ALTER TABLE imoveis RENAME TO imoveis_old", "ALTER TABLE imoveis_old RENAME TO imoveis"},
      {"REVOKE SELECT ON condominios FROM " + db().User(),
       "GRANT SELECT ON condominios TO " + db().User()},
      {"ALTER TABLE enderecos ALTER COLUMN cidade TYPE varchar(100)",
       "ALTER TABLE enderecos ALTER COLUMN cidade TYPE text"},
      {"ALTER TABLE condominios ALTER COLUMN ano_construcao TYPE int",
       "ALTER TABLE condominios ALTER COLUMN ano_construcao TYPE bigint"},
  };

  // The default pool, one session per loop, and a deep pipeline on a single session.
  const Env settings[] = {
      {}, {{"DB_POOL_SIZE", "2"}}, {{"DB_POOL_SIZE", "1"}, {"DB_PIPELINE_DEPTH", "32"}}};
  for (const Env& setting : settings) {
    SCOPED_TRACE(setting.empty() ? "defaults" : setting.front().second.value_or(""));
    ApiProcess service(ServiceOptions(setting));
    ASSERT_TRUE(service.WaitReady()) << service.Stderr();
    std::atomic<bool> stop = false;
    std::atomic<int> right = 0, wrong = 0, unanswered = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([&, c] {
        HttpClient conn(service.port());
        for (size_t i = c; !stop; ++i) {
          const std::string& path = paths[i % paths.size()];
          EXPECT_TRUE(conn.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
          auto res = conn.Read();
          if (!res) {
            ++unanswered;
            ADD_FAILURE() << path << ": " << res.error().text;
            return;
          }
          if (res->status == 200 && res->body == expected[path]) {
            ++right;
          } else if (res->status != 500 && wrong++ < 5) {
            ADD_FAILURE() << path << " " << res->status << " " << res->body.substr(0, 300);
          }
        }
      });
    }
    for (int round = 0; round < 3; ++round) {
      for (const auto& [change, back] : changes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_TRUE(db().Exec(change)) << change;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_TRUE(db().Exec(back)) << back;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(unanswered, 0);
    EXPECT_GT(right, 50);
    ASSERT_TRUE(service.Running()) << service.Stderr();
    // Right again at once, on every session the loops keep.
    for (int i = 0; i < 20; ++i) {
      for (const auto& path : paths) {
        auto res = Request(service.port(), "GET", path);
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(res->status, 200) << path << " " << res->body;
        EXPECT_EQ(res->body, expected[path]) << path;
      }
    }
  }
}

}  // namespace
}  // namespace testsupport
