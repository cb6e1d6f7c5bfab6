// Condominiums, addresses and properties, end to end through the running service.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/service.h"

namespace testsupport {
namespace {

// Compared as an exact string, charset included, with the Content-Type of both successful and
// failed answers.
constexpr char kJson[] = "application/json; charset=utf-8";
constexpr char kFullCondominio[] =
    R"({"nome":"Solar","quantidade_imoveis":12,"aminidades":"piscina & <sauna>","taxa":10.75,)"
    R"("ano_construcao":1999,"status":"ativo","rua":"Rua A","numero":42,"cidade":"Recife",)"
    R"("estado":"PE","cep":"50000-000"})";

class CondominioTest : public ServiceTest {};
// The seeding helper counts on empty tables, because the ids 1 and 2 are the ones the database
// hands out, not values sent in the bodies. An ASSERT that fails inside it returns from the helper
// only, not from the test that called it.
class ImovelTest : public ServiceTest {
 protected:
  // One condominium (id 1) with its address (id 1), and properties 1 and 2 in it.
  void SeedTwoProperties() {
    ASSERT_EQ(Post("/condominio/cadastrar", kFullCondominio).status, 200);
    for (const char* body :
         {R"({"tipo":"apto","preco":300000,"area_total":80,"estado":"novo","num_quartos":3,"num_banheiros":2,"id_condominio":1})",
          R"({"tipo":"casa","preco":1,"area_total":2,"estado":"usado","num_quartos":0,"num_banheiros":1,"id_condominio":1})"}) {
      ASSERT_EQ(Post("/imovel/cadastrar", body).status, 200);
    }
  }
};

// The joined record of property 1 as list and lookup give it. Two members would both be called
// "estado": the property's own ("novo") is renamed "imovel_estado", and "estado" is the one of the
// address ("PE"). The property's id_condominio and timestamps are not part of the record.
constexpr char kProperty1[] =
    R"({"id":1,"tipo":"apto","preco":300000,"area_total":80,"imovel_estado":"novo","num_quartos":3,)"
    R"("num_banheiros":2,"nome":"Solar","quantidade_imoveis":12,)"
    R"("aminidades":"piscina \u0026 \u003csauna\u003e","taxa":10.75,"ano_construcao":1999,)"
    R"("status":"ativo","rua":"Rua A","numero":42,"cidade":"Recife","estado":"PE","cep":"50000-000"})";
// What a lookup gives when no row matches: status 200 with the same members in the same order,
// each zero or empty, instead of a 404.
constexpr char kZeroProperty[] =
    R"({"id":0,"tipo":"","preco":0,"area_total":0,"imovel_estado":"","num_quartos":0,)"
    R"("num_banheiros":0,"nome":"","quantidade_imoveis":0,"aminidades":"","taxa":0,)"
    R"("ano_construcao":0,"status":"","rua":"","numero":0,"cidade":"","estado":"","cep":""})";

TEST_F(CondominioTest, RegistersAndLists) {
  // An empty list is written as null, not as [].
  EXPECT_EQ(Get("/condominio/listar").body, R"({"condominios":null})");

  auto res = Post("/condominio/cadastrar", kFullCondominio);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), kJson);
  EXPECT_EQ(res.body, R"({"sucesso":"condominio cadastrado com sucesso"})");
  // No member is required: an empty object registers a second condominium, with id 2, whose empty
  // and zero values are checked in the list below.
  ASSERT_EQ(Post("/condominio/cadastrar", "{}").status, 200);

  // concat_ws leaves out NULLs together with their separator, so the five bars in "2||0|||" prove
  // that the missing texts were stored as empty strings. With NULLs the second row would read
  // "2|0".
  EXPECT_EQ(db().Scalar("SELECT string_agg(concat_ws('|', id, rua, numero, cidade, estado, cep), "
                        "';' ORDER BY id) FROM enderecos"),
            "1|Rua A|42|Recife|PE|50000-000;2||0|||");
  // Both timestamps are set to known values so that the whole body can be compared. They differ in
  // form too: half a second is written as ".5Z", a whole second without any fraction.
  ASSERT_TRUE(db().Exec("UPDATE condominios SET created_at = '2024-01-02 03:04:05.5', "
                        "updated_at = '2024-01-02 03:04:05'"));
  res = Get("/condominio/listar");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"condominios":[{"id":1,"nome":"Solar","quantidade_imoveis":12,)"
            R"("aminidades":"piscina \u0026 \u003csauna\u003e","taxa":10.75,"ano_construcao":1999,)"
            R"("status":"ativo","id_endereco":1,"created_at":"2024-01-02T03:04:05.5Z",)"
            R"("updated_at":"2024-01-02T03:04:05Z"},)"
            R"({"id":2,"nome":"","quantidade_imoveis":0,"aminidades":"","taxa":0,)"
            R"("ano_construcao":0,"status":"","id_endereco":2,"created_at":"2024-01-02T03:04:05.5Z",)"
            R"("updated_at":"2024-01-02T03:04:05Z"}]})");
}

TEST_F(CondominioTest, BadInputWritesNothing) {
  // The message is pasted between the quotes of the expected JSON as it stands, so quotes inside
  // it must already be escaped; that is why the raw strings below hold \" and not a plain quote.
  struct Case {
    const char* body;
    int status;
    const char* message;
    const char* enderecos;  // rows left behind
  };
  // The first four bodies fail while being decoded and give 400. The number 9223372036854775808 is
  // 2^63: it fits the unsigned 64-bit member, so decoding passes and the refusal comes from the
  // database layer as a 500. Which table's insert meets it decides the message and whether an
  // address row is left.
  const Case cases[] = {
      {"", 400, "EOF", "0"},
      {R"({"quantidade_imoveis":-1})", 400,
       R"(json: cannot read number -1 into member \"quantidade_imoveis\" of CondominioInput (uint64))", "0"},
      {R"({"numero":1.5})", 400,
       R"(json: cannot read number 1.5 into member \"numero\" of CondominioInput (uint64))", "0"},
      {R"({"taxa":"10"})", 400,
       R"(json: cannot read string into member \"taxa\" of CondominioInput (float64))", "0"},
      // Too large for the database: refused before it is sent, with the address's own text.
      {R"({"numero":9223372036854775808})", 500, "error querying enderecos", "0"},
      // The address goes in; the condominium insert then refuses the value and the address stays.
      {R"({"ano_construcao":9223372036854775808})", 500,
       "database: parameter $5: unsigned values of 2^63 or more are not supported", "1"},
  };
  for (const auto& c : cases) {
    // Each case starts from empty tables, so the address left by one of them cannot add to the
    // count of another.
    ASSERT_TRUE(db().Reset());
    auto res = Post("/condominio/cadastrar", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, std::string(R"({"message":")") + c.message + "\"}") << c.body;
    EXPECT_EQ(Count("enderecos"), c.enderecos) << c.body;
    EXPECT_EQ(Count("condominios"), "0") << c.body;
  }
}

TEST_F(CondominioTest, StoreFailures) {
  // The address insert failing hides the database's text and stops before the condominium.
  ASSERT_TRUE(db().Exec("ALTER TABLE enderecos RENAME TO enderecos_x"));
  auto res = Post("/condominio/cadastrar", "{}");
  // The table gets its name back before anything is checked, so the counts can read it and the
  // next part starts with a complete schema.
  ASSERT_TRUE(db().Exec("ALTER TABLE enderecos_x RENAME TO enderecos"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"message":"error querying enderecos"})");
  EXPECT_EQ(Count("condominios"), "0");

  // The condominium insert failing passes the server's message on; the address row stays.
  ASSERT_TRUE(db().Exec("ALTER TABLE condominios RENAME TO condominios_x"));
  // The address is inserted before the condominium and is not rolled back with it, which is why
  // one address row remains although the request fails.
  res = Post("/condominio/cadastrar", "{}");
  ASSERT_TRUE(db().Exec("ALTER TABLE condominios_x RENAME TO condominios"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"message":"postgres: relation \"condominios\" does not exist"})");
  EXPECT_EQ(Count("enderecos"), "1");
}

TEST_F(CondominioTest, UnreadableRowsFailTheWholeList) {
  ASSERT_EQ(Post("/condominio/cadastrar", kFullCondominio).status, 200);
  struct Case {
    const char* setup;
    const char* message;
    const char* undo;
  };
  // Column numbers in these messages start at 0: id is 0, nome 1, quantidade_imoveis 2 and status
  // 6. The added column makes a row of 11 where the reader has 10 destinations, so a change to
  // this table's columns breaks the list until the reader follows it.
  const Case cases[] = {
      {"ALTER TABLE condominios ALTER status DROP NOT NULL; UPDATE condominios SET status = NULL",
       R"(database: column 6 \"status\": NULL cannot be read into text)",
       "UPDATE condominios SET status = 'ativo'"},
      {"UPDATE condominios SET quantidade_imoveis = -3",
       R"(database: column 2 \"quantidade_imoveis\": cannot read \"-3\" into an unsigned 64-bit integer: invalid syntax)",
       "UPDATE condominios SET quantidade_imoveis = 12"},
      {"ALTER TABLE condominios ADD COLUMN extra int DEFAULT 0",
       "database: the row has 11 columns but 10 destinations were given",
       "ALTER TABLE condominios DROP COLUMN extra"},
  };
  // Every round also registers an empty condominium, so the table grows as the loop runs. The
  // setup and undo updates have no WHERE clause and therefore reach those rows as well.
  for (const auto& c : cases) {
    ASSERT_TRUE(db().Exec(c.setup));
    auto res = Get("/condominio/listar");
    EXPECT_EQ(res.status, 500) << c.setup;
    EXPECT_EQ(res.body, std::string(R"({"message":")") + c.message + "\"}") << c.setup;
    // Writes still work while reads fail.
    EXPECT_EQ(Post("/condominio/cadastrar", "{}").status, 200) << c.setup;
    ASSERT_TRUE(db().Exec(c.undo));
  }
}

TEST_F(CondominioTest, SqlLookingTextIsStoredLiterally) {
  // The quote and the closing bracket would end a text literal if the value were pasted into the
  // statement, and "$1" looks like a placeholder. Finding both unchanged in the tables, with
  // condominios still there, shows that they travel as values.
  const std::string evil = R"(x'); DROP TABLE condominios; --)";
  ASSERT_EQ(Post("/condominio/cadastrar", R"({"nome":"x'); DROP TABLE condominios; --","rua":"$1"})").status, 200);
  EXPECT_EQ(db().Scalar("SELECT nome FROM condominios"), evil);
  EXPECT_EQ(db().Scalar("SELECT rua FROM enderecos"), "$1");
}

TEST_F(ImovelTest, RegistrationEchoesTheBody) {
  ASSERT_EQ(Post("/condominio/cadastrar", "{}").status, 200);
  // The answer is built from the decoded body, not from the stored row: it repeats the id 99 while
  // the database gives the row id 1. The unknown member "extra" is dropped, and timestamps that
  // were not sent appear as the zero time in year 1.
  auto res = Post("/imovel/cadastrar",
                  R"({"id":99,"tipo":"apto","preco":5,"area_total":6,"estado":"novo",)"
                  R"("num_quartos":1,"num_banheiros":1,"id_condominio":1,"extra":[1,{}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"imovel":{"id":99,"tipo":"apto","preco":5,"area_total":6,"estado":"novo",)"
            R"("num_quartos":1,"num_banheiros":1,"id_condominio":1,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"}})");
  EXPECT_EQ(db().Scalar("SELECT id || '|' || tipo FROM imoveis"), "1|apto");

  // PostgreSQL keeps timestamps to the microsecond, so the nanosecond and the -03:00 offset in the
  // answer can only come from the request itself.
  res = Post("/imovel/cadastrar", R"({"created_at":"2024-01-02T03:04:05.000000001-03:00"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"("created_at":"2024-01-02T03:04:05.000000001-03:00")"), std::string::npos);
}

TEST_F(ImovelTest, BadRegistrationsWriteNothing) {
  struct Case {
    const char* body;
    int status;
  };
  // Values of the wrong type or form fail in decoding with 400. The last two fit an unsigned
  // 64-bit member (18446744073709551615 is 2^64 - 1, its largest value) but not the database's
  // signed one, so they give 500.
  const Case cases[] = {
      {R"({"preco":-1})", 400},
      {R"({"num_quartos":2.5})", 400},
      {R"({"tipo":7})", 400},
      {R"({"created_at":"yesterday"})", 400},
      {R"({"created_at":5})", 400},
      {R"({"id_condominio":9223372036854775808})", 500},
      {R"({"preco":18446744073709551615})", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/imovel/cadastrar", c.body).status, c.status) << c.body;
  }
  EXPECT_EQ(Post("/imovel/cadastrar", R"({"preco":18446744073709551615})").body,
            R"({"message":"database: parameter $2: unsigned values of 2^63 or more are not supported"})");
  // The tables are not reset between the cases, so this one count covers all the requests above.
  EXPECT_EQ(Count("imoveis"), "0");
}

TEST_F(ImovelTest, ListAndLookupJoinCondominiumAndAddress) {
  EXPECT_EQ(Get("/imovel/listar").body, R"({"imoveis":null})");
  SeedTwoProperties();
  auto res = Get("/imovel/listar");
  EXPECT_EQ(res.status, 200);
  // Property 1 is compared in full, while of the second record only the start is checked, enough
  // to show that it follows.
  EXPECT_TRUE(res.body.starts_with(std::string(R"({"imoveis":[)") + kProperty1 + ",{\"id\":2,"))
      << res.body;

  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // Leading zeros and percent-encoding (%31 is the digit 1) still lead to property 1. One space is
  // refused with 400, while two spaces reach the number parser and give 500. 18446744073709551616
  // is 2^64 and overflows the parser; 9223372036854775808 is 2^63, which parses but is then
  // refused as a statement parameter.
  const Case cases[] = {
      {"/imovel/buscar/1", 200, std::string(R"({"imovel":)") + kProperty1 + "}"},
      {"/imovel/buscar/001", 200, std::string(R"({"imovel":)") + kProperty1 + "}"},
      {"/imovel/buscar/%31", 200, std::string(R"({"imovel":)") + kProperty1 + "}"},
      {"/imovel/buscar/7", 200, std::string(R"({"imovel":)") + kZeroProperty + "}"},
      {"/imovel/buscar/0", 200, std::string(R"({"imovel":)") + kZeroProperty + "}"},
      {"/imovel/buscar/%20", 400, R"({"message":"Identificador de coleção inválido"})"},
      {"/imovel/buscar/%20%20", 500, R"({"message":"parsing unsigned integer \"  \": invalid syntax"})"},
      {"/imovel/buscar/abc", 500, R"({"message":"parsing unsigned integer \"abc\": invalid syntax"})"},
      {"/imovel/buscar/+7", 500, R"({"message":"parsing unsigned integer \"+7\": invalid syntax"})"},
      {"/imovel/buscar/18446744073709551616", 500,
       R"({"message":"parsing unsigned integer \"18446744073709551616\": value out of range"})"},
      {"/imovel/buscar/9223372036854775808", 500,
       R"({"message":"database: parameter $1: unsigned values of 2^63 or more are not supported"})"},
  };
  for (const auto& c : cases) {
    res = Get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

TEST_F(ImovelTest, PropertiesWithoutCondominiumOrAddressAreInvisible) {
  SeedTwoProperties();
  // No condominium has id 77, and the database accepts the value all the same. The join then drops
  // property 2 from the list, and its lookup answers as for an unknown id.
  ASSERT_TRUE(db().Exec("UPDATE imoveis SET id_condominio = 77 WHERE id = 2"));
  auto list = Get("/imovel/listar").body;
  EXPECT_EQ(list, std::string(R"({"imoveis":[)") + kProperty1 + "]}");
  EXPECT_EQ(Get("/imovel/buscar/2").body, std::string(R"({"imovel":)") + kZeroProperty + "}");

  // The condominium is still there, but the join needs its address too, so property 1 disappears
  // as well.
  ASSERT_TRUE(db().Exec("DELETE FROM enderecos"));
  EXPECT_EQ(Get("/imovel/listar").body, R"({"imoveis":null})");
  EXPECT_EQ(Get("/imovel/buscar/1").body, std::string(R"({"imovel":)") + kZeroProperty + "}");
}

TEST_F(ImovelTest, UnreadableJoinedRowFailsReads) {
  SeedTwoProperties();
  ASSERT_TRUE(db().Exec("UPDATE imoveis SET preco = -5 WHERE id = 2"));
  const char* want =
      R"({"message":"database: column 2 \"preco\": cannot read \"-5\" into an unsigned 64-bit integer: invalid syntax"})";
  EXPECT_EQ(Get("/imovel/listar").body, want);
  EXPECT_EQ(Get("/imovel/buscar/2").body, want);
  // A lookup reads only the row it asks for, so the bad price of property 2 does not touch
  // property 1, while the list has to read both and fails.
  EXPECT_EQ(Get("/imovel/buscar/1").status, 200);
}

// A condominium fee that JSON cannot carry fails the condominium list, and the property list and
// lookup that join it, with 500 and the writer's text; a property of another condominium is
// still found.
TEST_F(ImovelTest, UnwritableFeeFailsListsAndLookup) {
  SeedTwoProperties();
  // The second condominium keeps a normal fee and takes over property 2, so that one lookup stays
  // writable while condominium 1 is spoiled.
  ASSERT_EQ(Post("/condominio/cadastrar", kFullCondominio).status, 200);
  ASSERT_TRUE(db().Exec("UPDATE imoveis SET id_condominio = 2 WHERE id = 2"));
  std::string last_id;  // of the last failed lookup, as its answer names it
  for (const auto& c : kUnwritableFloats) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(db().Exec(std::string("UPDATE condominios SET taxa = '") + c.value +
                          "' WHERE id = 1"));
    const std::string body = std::string(R"({"message":")") + c.message + R"("})";
    for (const char* target : {"/condominio/listar", "/imovel/listar", "/imovel/buscar/1"}) {
      auto res = Get(target);
      EXPECT_EQ(res.status, 500) << target;
      EXPECT_EQ(res.Header("Content-Type"), kJson) << target;
      EXPECT_EQ(res.body, body) << target;
      last_id = res.Header("X-Request-Id");
    }
    EXPECT_EQ(Get("/imovel/buscar/2").status, 200);
  }
  // last_id comes from the final target of the final value, so this line depends on two orders:
  // "/imovel/buscar/1" must stay last among the targets, and minus infinity last in
  // kUnwritableFloats. The log belongs to another process and may lag behind the answer, hence the
  // wait.
  EXPECT_TRUE(api().WaitStderr(R"(500 GET "/imovel/buscar/1" id=)" + last_id +
                               ": json: cannot write -Inf"))
      << api().Stderr();
}

// A long list is written into its answer as its rows are read: the answer is the whole list, and
// a row that cannot be read far into it gives only that row's failure, also after a record that
// could not be written (NaN); such a record alone fails the list with the writer's text.
TEST_F(ImovelTest, LongListsAreWholeOrOnlyTheFailure) {
  ASSERT_EQ(Post("/condominio/cadastrar", kFullCondominio).status, 200);
  ASSERT_EQ(Post("/condominio/cadastrar", kFullCondominio).status, 200);
  constexpr int kRows = 5000;
  // Rows 1 to 2500 go to condominium 1 and 2501 to 5000 to condominium 2. Row 4000, for example,
  // gets the price 4000000, area 0, 0 bedrooms, 1 bathroom and condominium 2. The quote inside
  // tipo makes every record need escaping.
  ASSERT_TRUE(db().Exec(
      "INSERT INTO imoveis (tipo, preco, area_total, estado, num_quartos, num_banheiros, "
      "id_condominio) SELECT 'tipo \"' || g, g * 1000, g % 100, 'novo', g % 5, g % 3, "
      "1 + (g > 2500)::int FROM generate_series(1, 5000) g"));
  const std::string condominium =
      R"("nome":"Solar","quantidade_imoveis":12,"aminidades":"piscina \u0026 \u003csauna\u003e",)"
      R"("taxa":10.75,"ano_construcao":1999,"status":"ativo","rua":"Rua A","numero":42,)"
      R"("cidade":"Recife","estado":"PE","cep":"50000-000"})";
  // Rebuilds the record of row g with the same formulas as the INSERT above; the two must change
  // together. One condominium text serves for all rows because both condominiums were registered
  // from the same body.
  const auto property = [&](int g) {
    return "{\"id\":" + std::to_string(g) + R"(,"tipo":"tipo \")" + std::to_string(g) +
           R"(","preco":)" + std::to_string(g * 1000) + R"(,"area_total":)" +
           std::to_string(g % 100) + R"(,"imovel_estado":"novo","num_quartos":)" +
           std::to_string(g % 5) + R"(,"num_banheiros":)" + std::to_string(g % 3) + "," +
           condominium;
  };
  // The join gives no order: each record is matched by its id.
  const auto expect_whole_list = [&](const Response& res) {
    ASSERT_EQ(res.status, 200);
    const std::string head = R"({"imoveis":[)", tail = "]}";
    ASSERT_TRUE(res.body.starts_with(head) && res.body.ends_with(tail)) << res.body.substr(0, 200);
    // The 2 is the length of the tail. The check above guarantees that head and tail are there to
    // be cut off.
    const std::string records = res.body.substr(head.size(), res.body.size() - head.size() - 2);
    std::vector<bool> seen(kRows + 1);
    size_t count = 0;
    for (size_t at = 0; at < records.size(); ++count) {
      // Records are flat objects, so "},{" occurs only between two of them. The match starts at
      // the closing brace: adding 1 keeps that brace in the record, and the next record begins one
      // further on, past the comma. After the last record, the position lies beyond the text and
      // ends the loop.
      size_t end = records.find("},{", at);
      end = end == std::string::npos ? records.size() : end + 1;
      const std::string record = records.substr(at, end - at);
      // Skips the six characters of {"id": and lets stoi stop at the comma, so {"id":4000,"tipo"
      // gives 4000.
      const int id = std::stoi(record.substr(6));
      // The range is tested first, because seen may only be indexed with 0 to kRows.
      ASSERT_TRUE(id >= 1 && id <= kRows && !seen[id]) << record;
      seen[id] = true;
      ASSERT_EQ(record, property(id));
      at = end + 1;
    }
    // No id was out of range or came twice, so a count of 5000 means that each row appeared
    // exactly once.
    EXPECT_EQ(count, static_cast<size_t>(kRows));
  };
  expect_whole_list(Get("/imovel/listar"));

  const std::string unreadable =
      R"({"message":"database: column 2 \"preco\": cannot read \"-5\" into an unsigned 64-bit integer: invalid syntax"})";
  struct Case {
    const char* setup;
    int status;
    std::string body;
  };
  // The cases build on one another and must run in this order. First row 4000 is unreadable; then
  // the NaN fee also spoils rows 1 to 2500, yet the unreadable row still decides the answer; then
  // row 4000 is readable again and only the NaN is left to report.
  const Case cases[] = {
      {"UPDATE imoveis SET preco = -5 WHERE id = 4000", 500, unreadable},
      {"UPDATE condominios SET taxa = 'NaN' WHERE id = 1", 500, unreadable},
      {"UPDATE imoveis SET preco = 1 WHERE id = 4000", 500,
       R"({"message":"json: cannot write NaN"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db().Exec(c.setup));
    auto res = Get("/imovel/listar");
    EXPECT_EQ(res.status, c.status) << c.setup;
    EXPECT_EQ(res.Header("Content-Type"), kJson) << c.setup;
    EXPECT_EQ(res.body, c.body) << c.setup;
  }
  // Puts back 4000 * 1000 as the price of row 4000 and the fee of both condominiums, so the
  // formulas hold again and the same service must give the full list after its failures.
  ASSERT_TRUE(db().Exec("UPDATE condominios SET taxa = 10.75; UPDATE imoveis SET preco = 4000000 "
                        "WHERE id = 4000"));
  expect_whole_list(Get("/imovel/listar"));
}

}  // namespace
}  // namespace testsupport
