// The list routes' pages, filters, compressed answers and conditional requests, end to end.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/service.h"

namespace testsupport {
namespace {

// Condominiums 1 (Recife, PE), 2 (Olinda, PE) and 3 (São Paulo, SP), and properties 1 to 12:
// property i is a "casa" when i is odd, else an "apto"; costs i * 100000; has i % 4 bedrooms; is
// "usado" when i % 4 == 0, else "novo"; and lies in condominium 1 + i % 3.
class ListsTest : public ServiceTest {
 protected:
  // Ids are not sent, so the "condominium 1, 2, 3" and "property i" numbering holds only when the
  // tables start empty with their id counters at the start. It returns void because ASSERT macros
  // leave by a plain return.
  void SeedProperties() {
    // Each string is a JSON fragment without braces, since the object is opened and closed around
    // it below. The order fixes the condominium ids that the properties refer to.
    for (const char* place : {R"("cidade":"Recife","estado":"PE")", R"("cidade":"Olinda","estado":"PE")",
                              R"("cidade":"São Paulo","estado":"SP")"}) {
      ASSERT_EQ(Post("/condominio/cadastrar", std::string(R"({"nome":"C",)") + place + "}").status,
                200);
    }
    // For i = 7 this gives a "casa" at 700000, "novo", with 3 bedrooms, in condominium 1 + 7 % 3 =
    // 2, so Olinda. The expected ids in the tests below follow from these formulas, and changing
    // one means recomputing them.
    for (int i = 1; i <= 12; ++i) {
      const std::string body =
          std::string(R"({"tipo":")") + (i % 2 ? "casa" : "apto") + R"(","preco":)" +
          std::to_string(i * 100000) + R"(,"estado":")" + (i % 4 == 0 ? "usado" : "novo") +
          R"(","num_quartos":)" + std::to_string(i % 4) +
          R"(,"id_condominio":)" + std::to_string(1 + i % 3) + "}";
      ASSERT_EQ(Post("/imovel/cadastrar", body).status, 200);
    }
  }
};

// The ids of a list's rows, in order ("{"id":7,...").
std::vector<int> Ids(const std::string& body) {
  std::vector<int> ids;
  // The brace is part of the needle, so only an object whose first member is "id" counts, and keys
  // such as "id_condominio" do not match.
  constexpr std::string_view kId = R"({"id":)";
  for (size_t at = body.find(kId); at != std::string::npos; at = body.find(kId, at + 1)) {
    const size_t digits = at + kId.size();
    // The digit test skips an id that is null or a string. The cast is needed because isdigit is
    // undefined for negative values, which a plain char can hold for UTF-8 text such as "São".
    if (digits < body.size() && std::isdigit(static_cast<unsigned char>(body[digits]))) {
      ids.push_back(std::stoi(body.substr(digits)));
    }
  }
  return ids;
}

std::string Gunzip(const std::string& coded) {
  z_stream z{};
  // 15 is the largest window and the added 16 makes zlib accept the gzip wrapper only, so a zlib
  // or raw deflate answer fails. EXPECT is used because ASSERT cannot return from a function that
  // yields a string.
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  std::string out;
  int result = Z_OK;
  // Each pass fills one buffer. Input that stops short makes inflate return a code other than Z_OK
  // once it can make no progress, so the loop ends on truncated data too.
  while (result == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Only Z_STREAM_END means the trailer was reached and its checksum matched. Any other code is
  // truncated or corrupt input.
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

std::string Unzstd(const std::string& coded) {
  ZSTD_DCtx* z = ZSTD_createDCtx();
  ZSTD_inBuffer in{coded.data(), coded.size(), 0};
  std::string out;
  // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed, otherwise a hint
  // above 0. Starting at 1 lets the loop run before the first real value is known.
  size_t left = 1;
  while (in.pos < in.size || left != 0) {
    char buf[16384];
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    left = ZSTD_decompressStream(z, &o, &in);
    if (ZSTD_isError(left)) {
      ADD_FAILURE() << ZSTD_getErrorName(left);
      break;
    }
    out.append(buf, o.pos);
    // A truncated frame keeps left above 0 with nothing more to read or write, and this stops the
    // loop. No failure is recorded here: the short text is returned and the caller's comparison
    // shows it.
    if (o.pos == 0 && in.pos == in.size) break;
  }
  ZSTD_freeDCtx(z);
  return out;
}

TEST_F(ListsTest, FiltersAndPagesOfProperties) {
  SeedProperties();
  struct Case {
    const char* query;
    std::vector<int> ids;
    const char* next;  // the Link header's address; empty when none
  };
  // A next link is expected when a limit was given and the page is full, even if no row follows:
  // limit=4 with São Paulo returns all four matches and still links to after=11. A short page
  // (limit=5&after=10 gives two rows) has none. The link puts limit and after first, then the
  // filters. "estado" filters on the condominium's address, "imovel_estado" on the property
  // itself.
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, ""},
      {"cidade=Recife", {3, 6, 9, 12}, ""},
      {"cidade=S%C3%A3o+Paulo", {2, 5, 8, 11}, ""},
      {"estado=PE", {1, 3, 4, 6, 7, 9, 10, 12}, ""},
      {"tipo=casa", {1, 3, 5, 7, 9, 11}, ""},
      {"imovel_estado=usado", {4, 8, 12}, ""},
      {"preco_min=300000&preco_max=700000", {3, 4, 5, 6, 7}, ""},
      {"quartos_min=3", {3, 7, 11}, ""},
      {"id_condominio=2", {1, 4, 7, 10}, ""},
      {"tipo=casa&estado=PE&quartos_min=1", {1, 3, 7, 9}, ""},
      {"cidade=Nenhuma", {}, ""},
      {"cidade=&tipo=", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, ""},  // empty filters nothing
      {"tipo=casa&tipo=apto", {1, 3, 5, 7, 9, 11}, ""},                // the first counts
      {"unknown=1&ordem=desc", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, ""},
      {"limit=5", {1, 2, 3, 4, 5}, "/imovel/listar?limit=5&after=5"},
      {"limit=5&after=10", {11, 12}, ""},
      {"after=9", {10, 11, 12}, ""},
      {"after=12", {}, ""},
      {"limit=2&tipo=casa&after=3", {5, 7}, "/imovel/listar?limit=2&after=7&tipo=casa"},
      {"limit=4&cidade=S%C3%A3o%20Paulo", {2, 5, 8, 11},
       "/imovel/listar?limit=4&after=11&cidade=S%C3%A3o%20Paulo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Response res = Get(std::string("/imovel/listar?") + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Ids(res.body), c.ids);
    // An empty result is null rather than an empty array, and clients see that difference.
    if (c.ids.empty()) {
      EXPECT_EQ(res.body, R"({"imoveis":null})");
    }
    const std::string link = res.Header("Link");
    EXPECT_EQ(link, *c.next ? std::string("<") + c.next + ">; rel=\"next\"" : "");
  }
}

TEST_F(ListsTest, PagingThroughEveryListFollowsTheLinks) {
  SeedProperties();
  // The loop index makes each cpf distinct, 10 to 16 for clients and 20 to 26 for employees.
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(Post("/cliente/cadastrar", R"({"cpf":"1)" + std::to_string(i) + R"(","nome":"Ana"})").status, 200);
    ASSERT_EQ(Post("/funcionario/cadastro", R"({"cpf":"2)" + std::to_string(i) + R"(","nome":"Bia"})").status, 200);
  }
  const struct {
    const char* path;
    std::vector<int> ids;
  } lists[] = {
      {"/imovel/listar", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"/condominio/listar", {1, 2, 3}},
      {"/cliente/listar", {1, 2, 3, 4, 5, 6, 7}},
      {"/funcionario/todos", {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.path);
    std::vector<int> seen;
    std::string next = std::string(list.path) + "?limit=2";
    int pages = 0;
    // The longest list needs seven requests: six full pages of two, then an empty one, because a
    // full last page still carries a link. The cap ends the loop if a link stops advancing, and
    // the repeated ids then fail the comparison.
    while (!next.empty() && ++pages < 20) {
      const Response res = Get(next);
      ASSERT_EQ(res.status, 200) << res.body;
      for (int id : Ids(res.body)) seen.push_back(id);
      const std::string link = res.Header("Link");
      // Takes the address out of <address>; rel="next". The '>' sits at index length + 1, hence
      // the - 1.
      next = link.empty() ? "" : link.substr(1, link.find('>') - 1);
    }
    EXPECT_EQ(seen, list.ids);
  }
}

TEST_F(ListsTest, PeopleByCpfAndNamePrefix) {
  for (const char* body : {R"({"cpf":"111","nome":"Ana Souza"})", R"({"cpf":"222","nome":"Anabela"})",
                           R"({"cpf":"333","nome":"Bruno"})", R"({"cpf":"444","nome":"100% Ana"})",
                           R"({"cpf":"555","nome":"A_na"})"}) {
    ASSERT_EQ(Post("/cliente/cadastrar", body).status, 200);
    ASSERT_EQ(Post("/funcionario/cadastro", body).status, 200);
  }
  // The name filter is a case-sensitive prefix and the cpf must match whole. "%" and "_" count as
  // plain characters: read as an SQL wildcard, "A_" would also find "Ana Souza" and "Anabela", not
  // just row 5.
  const struct {
    const char* query;
    std::vector<int> ids;
  } cases[] = {
      {"nome=Ana", {1, 2}},  {"nome=ana", {}},     {"cpf=333", {3}},
      {"cpf=33", {}},        {"nome=100%25", {4}}, {"nome=A_", {5}},
      {"nome=Ana&cpf=222", {2}},
  };
  for (const char* path : {"/cliente/listar?", "/funcionario/todos?"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + c.query);
      const Response res = Get(std::string(path) + c.query);
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(Ids(res.body), c.ids);
      // Not even the member name may appear in a list of people.
      EXPECT_EQ(res.body.find("senha"), std::string::npos);
    }
  }
}

TEST_F(ListsTest, BadParametersAre400NamingThem) {
  // The numbers sit just past the limits. 18446744073709551616 is 2^64, which would wrap to 0 in
  // unchecked 64-bit arithmetic and pass as an id; 9223372036854775808 is one above the signed
  // maximum. "1e3" and "1.5" must be refused whole, not read up to the first non-digit. An empty
  // limit is an error, unlike an empty text filter. The messages keep their backslashes because
  // they are compared with the raw JSON body.
  const struct {
    const char* target;
    const char* message;
  } cases[] = {
      {"/imovel/listar?limit=0", R"(query parameter \"limit\": a whole number from 1 to 1000 is expected)"},
      {"/imovel/listar?limit=-1", R"(query parameter \"limit\": a whole number from 1 to 1000 is expected)"},
      {"/imovel/listar?limit=abc", R"(query parameter \"limit\": a whole number from 1 to 1000 is expected)"},
      {"/imovel/listar?limit=", R"(query parameter \"limit\": a whole number from 1 to 1000 is expected)"},
      {"/cliente/listar?limit=1001", R"(query parameter \"limit\": a whole number from 1 to 1000 is expected)"},
      {"/condominio/listar?limit=18446744073709551616",
       R"(query parameter \"limit\": a whole number from 1 to 1000 is expected)"},
      {"/funcionario/todos?after=-1",
       R"(query parameter \"after\": a whole number from 0 to 9223372036854775807 is expected)"},
      {"/imovel/listar?after=9223372036854775808",
       R"(query parameter \"after\": a whole number from 0 to 9223372036854775807 is expected)"},
      {"/imovel/listar?after=1e3",
       R"(query parameter \"after\": a whole number from 0 to 9223372036854775807 is expected)"},
      {"/imovel/listar?preco_min=-5",
       R"(query parameter \"preco_min\": a whole number from 0 to 9223372036854775807 is expected)"},
      {"/imovel/listar?quartos_min=1.5",
       R"(query parameter \"quartos_min\": a whole number from 0 to 9223372036854775807 is expected)"},
      {"/imovel/listar?id_condominio=18446744073709551616",
       R"(query parameter \"id_condominio\": a whole number from 0 to 9223372036854775807 is expected)"},
      {"/imovel/listar?cidade=%ZZ", R"(query parameter \"cidade\": malformed percent-encoding)"},
      {"/cliente/listar?nome=a%00", R"(query parameter \"nome\": a NUL character is not accepted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response res = Get(c.target);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, std::string(R"({"message":")") + c.message + R"("})");
  }
}

TEST_F(ListsTest, LargeListsAreCompressedWhenAskedAndSmallOnesNever) {
  SeedProperties();
  for (int i = 0; i < 20; ++i) SeedProperties();  // 252 properties: well past 2048 bytes
  const Response plain = Get("/imovel/listar");
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.Has("Content-Encoding"));
  EXPECT_EQ(plain.Header("Content-Length"), std::to_string(plain.body.size()));
  // Vary is expected on the uncompressed answer too, so that a shared cache does not hand one
  // client's coding to another.
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.Header("ETag").substr(0, 3), "W/\"");

  // With equal weights zstd wins over gzip, and a higher q overrides that. "*" stands for codings
  // not named, so "*;q=0, gzip" still allows gzip. Names and the q parameter ignore case, and q=0
  // refuses a coding.
  const struct {
    const char* accept;
    const char* coding;
  } cases[] = {
      {"gzip", "gzip"},
      {"gzip, deflate, br, zstd", "zstd"},
      {"zstd;q=0.5, gzip", "gzip"},
      {"*", "zstd"},
      {"*;q=0, gzip", "gzip"},
      {"GZIP;Q=1", "gzip"},
      {"gzip;q=0", ""},
      {"br, deflate", ""},
      {"identity", ""},
  };
  std::vector<std::string> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const Response res = Call("GET", "/imovel/listar", "", {{"Accept-Encoding", c.accept}});
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.Header("Content-Encoding"), c.coding);
    const std::string coding = c.coding;
    if (coding.empty()) {
      EXPECT_EQ(res.body, plain.body);
      EXPECT_EQ(res.Header("ETag"), plain.Header("ETag"));
      continue;
    }
    EXPECT_EQ(res.Header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(res.Has("Content-Length"));
    EXPECT_LT(res.body.size(), plain.body.size() / 4);
    EXPECT_EQ(coding == "gzip" ? Gunzip(res.body) : Unzstd(res.body), plain.body);
    // Each coding its own tag.
    EXPECT_EQ(res.Header("ETag"), plain.Header("ETag").substr(0, plain.Header("ETag").size() - 1) +
                                      "-" + coding + "\"");
  }

  // Small answers and other routes go out as they are.
  for (const char* target : {"/imovel/listar?limit=1", "/condominio/listar?limit=5", "/imovel/buscar/1"}) {
    SCOPED_TRACE(target);
    const Response res = Call("GET", target, "", {{"Accept-Encoding", "gzip, zstd"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.Has("Content-Encoding"));
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
  }
  // A single property is neither negotiated nor tagged, so it carries neither header.
  EXPECT_FALSE(Get("/imovel/buscar/1").Has("Vary"));
  EXPECT_FALSE(Get("/imovel/buscar/1").Has("ETag"));
}

TEST_F(ListsTest, AnswersThatTheClientHoldsAre304UntilAWrite) {
  SeedProperties();
  ASSERT_EQ(Post("/cliente/cadastrar", R"({"cpf":"1","nome":"Ana"})").status, 200);
  ASSERT_EQ(Post("/funcionario/cadastro", R"({"cpf":"2","nome":"Bia"})").status, 200);
  // Each write, and the lists whose tag it must change.
  const struct {
    const char* what;
    std::function<void()> write;
    std::vector<const char*> changed;
  } writes[] = {
      {"property registered",
       [] { ASSERT_EQ(Post("/imovel/cadastrar", R"({"id_condominio":1})").status, 200); },
       {"/imovel/listar", "/imovel/listar?cidade=Recife&limit=2"}},
      {"condominium registered",
       [] { ASSERT_EQ(Post("/condominio/cadastrar", "{}").status, 200); },
       {"/imovel/listar", "/imovel/listar?cidade=Recife&limit=2", "/condominio/listar"}},
      {"address changed in the database",
       [] { ASSERT_TRUE(db().Exec("UPDATE enderecos SET cep = 'x' WHERE id = 1")); },
       {"/imovel/listar", "/imovel/listar?cidade=Recife&limit=2"}},
      {"employee updated",
       [] { ASSERT_EQ(Post("/funcionario/atualizar/1", R"({"nome":"Bea"})").status, 200); },
       {"/funcionario/todos", "/funcionario/todos?nome=B"}},
      {"clients deleted in the database",
       [] { ASSERT_TRUE(db().Exec("DELETE FROM clientes")); },
       {"/cliente/listar"}},
  };
  const std::vector<const char*> targets = {
      "/imovel/listar", "/imovel/listar?cidade=Recife&limit=2", "/condominio/listar",
      "/funcionario/todos", "/funcionario/todos?nome=B", "/cliente/listar"};
  // Holds the newest tag per target across all the writes, so each write is judged against the
  // state the previous one left.
  std::map<std::string, std::string> tags;
  for (const char* target : targets) {
    const Response res = Get(target);
    ASSERT_EQ(res.status, 200);
    tags[target] = res.Header("ETag");
    ASSERT_FALSE(tags[target].empty());
  }
  // A route's tags vary with the query.
  EXPECT_NE(tags["/imovel/listar"], tags["/imovel/listar?cidade=Recife&limit=2"]);
  EXPECT_NE(tags["/funcionario/todos"], tags["/funcionario/todos?nome=B"]);

  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    for (const char* target : targets) {
      // Before the write every held tag must still match, which shows that the change seen
      // afterwards comes from this write alone.
      const Response held = Call("GET", target, "", {{"If-None-Match", tags[target]}});
      EXPECT_EQ(held.status, 304) << target;
      EXPECT_EQ(held.body, "");
      EXPECT_EQ(held.Header("ETag"), tags[target]);
    }
    w.write();
    for (const char* target : targets) {
      // Compared as strings, because == on two char pointers compares addresses.
      const bool changes = std::find_if(w.changed.begin(), w.changed.end(), [&](const char* t) {
                             return std::string(t) == target;
                           }) != w.changed.end();
      const Response res =
          Call("GET", target, "", {{"If-None-Match", "\"other\", " + tags[target]}});
      // The held tag comes second in the list sent, so the service must look past the first entry.
      // Targets outside "changed" must stay 304, which catches tags that change too widely.
      EXPECT_EQ(res.status, changes ? 200 : 304) << target;
      if (changes) {
        EXPECT_NE(res.Header("ETag"), tags[target]) << target;
        tags[target] = res.Header("ETag");
      }
    }
  }
  // "*" matches whatever the current tag is, here for a client list that the last write emptied.
  EXPECT_EQ(Call("GET", "/cliente/listar", "", {{"If-None-Match", "*"}}).status, 304);
}

// Properties registered one by one while another client keeps asking with the tag it holds:
// once the writes are done, the tag it holds is either answered 304 for a body that has them
// all, or the list comes again.
TEST_F(ListsTest, ATagIsNeverNewerThanItsRows) {
  SeedProperties();
  // The only variable both threads touch. The tag and body below belong to the test's own thread
  // and need no lock.
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) {
      Post("/imovel/cadastrar", R"({"id_condominio":2})");
    }
    writing = false;
  });
  std::string tag;
  std::string body;
  // Tag and body are replaced together, so they come from the same answer. Were a tag taken after
  // its rows were read, a write in between would pair old rows with a new tag, and later 304s
  // would keep the old rows for good.
  const auto refresh = [&] {
    const Response res = Call("GET", "/imovel/listar", "", {{"If-None-Match", tag}});
    if (res.status == 200) {
      tag = res.Header("ETag");
      body = res.body;
    } else {
      EXPECT_EQ(res.status, 304);
    }
  };
  while (writing) refresh();
  // Joining first makes sure all 60 writes have been answered before the last refresh, which must
  // then bring in or confirm the final list.
  writer.join();
  refresh();
  // 12 seeded properties plus 60 from the writer. The writer does not check its own answers, so a
  // refused registration shows up here as well.
  EXPECT_EQ(Ids(body).size(), 72u);
}

}  // namespace
}  // namespace testsupport
