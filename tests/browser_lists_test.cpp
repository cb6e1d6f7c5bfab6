// A page in headless Chromium that pages through the property list with fetch, as docs/API.md
// shows: the browser asks for compressed answers and decompresses them, follows the Link
// headers, and on a second pass revalidates each page with its ETag (304 from the service).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/chromium.h"
#include "tests/support/service.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pages through the list twice (the second time revalidating every page) and writes what it
// saw into the document: "ids=<count>:<first>-<last> pages=<n> again=<same|different>".
constexpr char kPage[] = R"(<!DOCTYPE html>
<html><body><pre id="out">running</pre><script>
async function pass(api, cache) {
  const ids = [];
  let pages = 0;
  let next = "/imovel/listar?limit=20&tipo=casa";
  while (next) {
    const answer = await fetch(api + next, {cache});
    if (!answer.ok) throw new Error(answer.status + " " + await answer.text());
    const { imoveis } = await answer.json();
    for (const p of imoveis ?? []) ids.push(p.id);
    pages++;
    next = answer.headers.get("Link")?.match(/<([^>]*)>/)?.[1];
  }
  return {ids, pages};
}
(async () => {
  const out = document.getElementById("out");
  try {
    const api = "API";
    const first = await pass(api, "default");
    const again = await pass(api, "no-cache");
    const same = JSON.stringify(first) === JSON.stringify(again);
    out.textContent = `ids=${first.ids.length}:${first.ids[0]}-${first.ids.at(-1)} ` +
                      `pages=${first.pages} again=${same ? "same" : "different"}`;
  } catch (e) {
    out.textContent = "failed: " + e;
  }
})();
</script></body></html>
)";

class BrowserListsTest : public ServiceTest {};

TEST_F(BrowserListsTest, ChromiumPagesThroughCompressedListsAndRevalidates) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    const std::string why = "chromium is not installed (Debian package chromium; "
                            "WITH_CHECK_TOOLS=1 scripts/deps.sh installs it)";
    if (std::getenv("API_TOOLS_REQUIRED") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(Post("/condominio/cadastrar", R"({"nome":"Solar","cidade":"Recife","estado":"PE"})").status,
            200);
  // 50 houses (odd ids) among 100 properties: pages of 20 houses are well past 2 KiB.
  for (int i = 1; i <= 100; ++i) {
    const std::string body = std::string(R"({"tipo":")") + (i % 2 ? "casa" : "apto") +
                             R"(","preco":)" + std::to_string(i * 1000) +
                             R"(,"estado":"novo","num_quartos":3,"id_condominio":1})";
    ASSERT_EQ(Post("/imovel/cadastrar", body).status, 200);
  }

  const fs::path dir = fs::path(api().workdir()) / "browser";
  fs::create_directories(dir);
  std::string page = kPage;
  page.replace(page.find("\"API\""), 5, "\"http://127.0.0.1:" + std::to_string(api().port()) + "\"");
  std::ofstream(dir / "lists.html") << page;
  const std::string command = ChromiumCommand({.home = dir,
                                               .url = "file://" + (dir / "lists.html").string(),
                                               .net_log = dir / "net.log",
                                               .dom = dir / "dom.html",
                                               .errors = dir / "err.txt",
                                               .virtual_ms = 20000,
                                               .capture_everything = true});
  ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << ReadFile(dir / "err.txt");

  const std::string dom = ReadFile(dir / "dom.html");
  EXPECT_NE(dom.find("ids=50:1-99 pages=3 again=same"), std::string::npos) << dom;
  // The answers came compressed, and the second pass was answered 304.
  std::string net_log = ReadFile(dir / "net.log");
  for (char& c : net_log) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(net_log.find("content-encoding: zstd") != std::string::npos ||
              net_log.find("content-encoding: gzip") != std::string::npos)
      << "no compressed answer in the net log";
  EXPECT_NE(net_log.find("http/1.1 304 not modified"), std::string::npos)
      << "no 304 in the net log";
}

}  // namespace
}  // namespace testsupport
