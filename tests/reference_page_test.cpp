// The API reference page on the admin listener: /docs answers it as HTML, and headless Chromium,
// with the network cut off, renders every operation of docs/openapi.yaml from it while the page
// asks the network for nothing but itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/chromium.h"
#include "tests/support/service.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

bool ToolsRequired() { return std::getenv("API_TOOLS_REQUIRED") != nullptr; }

struct Operation {
  std::string_view tag;
  std::string_view method;  // as the page writes it
  std::string_view path;
  std::string_view summary;
};

// Every operation of docs/openapi.yaml. The page shows the operations of one tag at a time, at
// /docs#/<tag>.
constexpr Operation kOperations[] = {
    {"login", "post", "/Login", "Check a CPF and a password"},
    {"funcionario", "post", "/funcionario/cadastro", "Register an employee"},
    {"funcionario", "get", "/funcionario/todos", "List every employee"},
    {"funcionario", "post", "/funcionario/atualizar/{id}", "Replace an employee's record"},
    {"condominio", "post", "/condominio/cadastrar", "Register a condominium with its address"},
    {"condominio", "get", "/condominio/listar", "List every condominium"},
    {"cliente", "post", "/cliente/cadastrar", "Register a client"},
    {"cliente", "get", "/cliente/listar", "List every client"},
    {"imovel", "post", "/imovel/cadastrar", "Register a property"},
    {"imovel", "get", "/imovel/listar", "List every property with its condominium and address"},
    {"imovel", "get", "/imovel/buscar/{id}", "Look one property up by id"},
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text a reader sees in a dumped DOM: scripts (which hold the document the page was built
// from) and tags removed, so "<div>post</div><span>/Login</span>" reads "post/Login".
std::string VisibleText(std::string dom) {
  for (size_t start; (start = dom.find("<script")) != std::string::npos;) {
    const size_t end = dom.find("</script>", start);
    dom.erase(start, end == std::string::npos ? std::string::npos : end + 9 - start);
  }
  std::string text;
  bool in_tag = false;
  for (const char c : dom) {
    if (c == '<') in_tag = true;
    if (!in_tag) text += c;
    if (c == '>') in_tag = false;
  }
  return text;
}

// The addresses of the requests that the page at `origin` started for anything but its own
// origin, from a Chromium net log (one event per line).
std::vector<std::string> ForeignRequests(const std::string& net_log, const std::string& origin) {
  std::vector<std::string> foreign;
  std::istringstream lines(net_log);
  const std::string initiator = "\"initiator\":\"" + origin + "\"";
  for (std::string line; std::getline(lines, line);) {
    if (line.find(initiator) == std::string::npos) continue;
    const size_t at = line.find("\"url\":\"");
    if (at == std::string::npos) continue;
    const size_t start = at + 7;
    const std::string url = line.substr(start, line.find('"', start) - start);
    if (!url.starts_with(origin + "/")) foreign.push_back(url);
  }
  return foreign;
}

class ReferencePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_port_ = FreePort();
    service_ = std::make_unique<ApiProcess>(
        ServiceOptions({{"ADMIN_PORT", std::to_string(admin_port_)}}));
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
    auto page = Request(admin_port_, "GET", "/docs");
    ASSERT_TRUE(page) << page.error().text;
    page_ = *page;
    if (page_.status == 404) {
      const std::string why = "GET /docs: " + page_.body +
                              "(the build found no OpenAPI tools: `npm ci` in tools/openapi, "
                              "then configure and build again)";
      if (ToolsRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(admin_port_); }

  // Opens /docs#/<tag> in headless Chromium whose every request beyond this machine goes to a
  // closed port, through a proxy that is not there, and whose name lookups all fail. Returns the
  // DOM once the page's scripts have run; leaves the net log in <workdir>/<tag>.netlog.
  std::string Render(std::string_view tag) {
    const fs::path dir = service_->workdir();
    const std::string name(tag);
    const std::string command = ChromiumCommand({.home = dir,
                                                 .url = Origin() + "/docs#/" + name,
                                                 .net_log = dir / (name + ".netlog"),
                                                 .dom = dir / (name + ".html"),
                                                 .errors = dir / (name + ".err")});
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command << "\n" << ReadFile(dir / (name + ".err"));
    return ReadFile(dir / (name + ".html"));
  }

  int admin_port_ = 0;
  std::unique_ptr<ApiProcess> service_;
  Response page_;
};

TEST_F(ReferencePageTest, ServedAsOneHtmlPage) {
  EXPECT_EQ(page_.status, 200);
  EXPECT_EQ(page_.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page_.body.starts_with("<!DOCTYPE html>")) << page_.body.substr(0, 200);
  EXPECT_NE(page_.body.find("<title>Imobiliária API</title>"), std::string::npos);
}

TEST_F(ReferencePageTest, ChromiumListsEveryOperationWithTheNetworkCutOff) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    const std::string why = "chromium is not installed (Debian package chromium; "
                            "WITH_CHECK_TOOLS=1 scripts/deps.sh installs it)";
    if (ToolsRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  std::set<std::string_view> tags;
  for (const Operation& op : kOperations) tags.insert(op.tag);
  for (const std::string_view tag : tags) {
    SCOPED_TRACE(tag);
    // Before its scripts run the page shows the overview whatever the address says, so a tag's
    // operations on it show that the scripts ran, offline.
    const std::string text = VisibleText(Render(tag));
    for (const Operation& op : kOperations) {
      if (op.tag != tag) continue;
      EXPECT_NE(text.find(std::string(op.method) + std::string(op.path)), std::string::npos)
          << op.method << " " << op.path;
      EXPECT_NE(text.find(op.summary), std::string::npos) << op.summary;
    }
    const std::string net_log =
        ReadFile(fs::path(service_->workdir()) / (std::string(tag) + ".netlog"));
    const std::string own_request = "\"url\":\"" + Origin() + "/docs#/" + std::string(tag) + "\"";
    EXPECT_NE(net_log.find(own_request), std::string::npos) << "the net log misses " << own_request;
    EXPECT_EQ(ForeignRequests(net_log, Origin()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace testsupport
