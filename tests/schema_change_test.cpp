// A table whose columns moved under the running service (a column dropped and added again, as an
// ordinary migration does). The migration is done on this test binary's own throw-away cluster.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/service.h"

namespace testsupport {
namespace {

class SchemaChangeTest : public ServiceTest {};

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

}  // namespace
}  // namespace testsupport
