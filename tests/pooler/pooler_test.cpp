// The production set-up on loopback: PostgreSQL, PgBouncer in transaction mode in front of it,
// two instances of the service behind HAProxy (round robin), and mixed concurrent traffic through
// the balancer. Afterwards the database must hold exactly the rows that were answered 200, each
// in its own table with its own values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/api_process.h"
#include "tests/support/balancer.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ApiProcess;
using testsupport::PgCluster;
using testsupport::ProcessOptions;

constexpr int kWorkers = 12;
constexpr int kEmployees = kWorkers;  // one per worker, for its updates and logins
constexpr const char* kEmployeePassword = "segredo-forte";

std::string Scratch() {
  std::string pattern = (fs::temp_directory_path() / "api-pooler-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  ::chmod(pattern.c_str(), 0755);  // PgBouncer reads it after giving up root
  return pattern;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0644);
}

// PgBouncer in transaction mode with a small server pool, so that sessions of the service are
// spread over few server sessions, and settings left at their defaults (no start-up parameter
// ignored).
std::unique_ptr<ApiProcess> StartPgBouncer(const std::string& dir, int port) {
  const PgCluster& pg = PgCluster::Shared();
  WriteFile(dir + "/users.txt", fmt::format("\"{}\" \"{}\"\n", pg.User(), pg.Password()));
  WriteFile(dir + "/pgbouncer.ini",
            fmt::format("[databases]\n{0} = host=127.0.0.1 port={1} dbname={0}\n"
                        "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = {2}\n"
                        "unix_socket_dir =\nauth_type = scram-sha-256\nauth_file = {3}/users.txt\n"
                        "pool_mode = transaction\ndefault_pool_size = 3\nmax_db_connections = 3\n"
                        "max_client_conn = 1000\nlogfile =\npidfile =\n",
                        pg.DbName(), pg.Port(), port, dir));
  ProcessOptions options;
  options.binary = "/usr/sbin/pgbouncer";
  options.args = {dir + "/pgbouncer.ini"};
  options.as_server_account = true;
  options.port = port;
  options.env_file = std::nullopt;
  return std::make_unique<ApiProcess>(std::move(options));
}

// What the traffic saw: answers by status, the registrations answered 200 and the texts of
// failed answers.
struct Tally {
  std::mutex mu;
  std::map<int, int> statuses;
  std::multiset<std::string> condominios, imoveis, clientes, funcionarios;
  std::map<int, std::string> last_update;  // employee id -> its row as last updated
  std::vector<std::string> failures;
  int failures_after_switch = 0;
};

class PoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = Scratch();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(pg().Reset());
    const int bouncer_port = testsupport::FreePort();
    bouncer_ = StartPgBouncer(dir_, bouncer_port);
    ASSERT_TRUE(bouncer_->WaitReady()) << bouncer_->Stderr();
  }

  void TearDown() override {
    balancer_.reset();
    instances_.clear();
    bouncer_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static PgCluster& pg() { return PgCluster::Shared(); }

  // Two instances through PgBouncer, and HAProxy in front of them; a failure says which one did
  // not start, and why.
  ::testing::AssertionResult StartService(const testsupport::Env& extra) {
    testsupport::Env env = {{"DB_PORT", std::to_string(bouncer_->port())}};
    env.insert(env.end(), extra.begin(), extra.end());
    for (int i = 0; i < 2; ++i) {
      instances_.push_back(std::make_unique<ApiProcess>(testsupport::ServiceOptions(env)));
      if (!instances_.back()->WaitReady()) {
        return ::testing::AssertionFailure()
               << "instance " << i << " did not start:\n" << instances_.back()->Stderr();
      }
    }
    balancer_ = testsupport::StartBalancer(dir_, testsupport::FreePort(),
                                           {instances_[0]->port(), instances_[1]->port()});
    if (!balancer_->WaitReady()) {
      return ::testing::AssertionFailure() << "HAProxy did not start:\n" << balancer_->Stderr();
    }
    std::this_thread::sleep_for(500ms);  // both pass their first health checks
    return ::testing::AssertionSuccess();
  }

  testsupport::Response Call(std::string_view method, std::string_view target,
                             std::string_view body = "") {
    auto res = testsupport::Request(balancer_->port(), method, target, {}, body);
    if (res) return *res;
    testsupport::Response failed;
    failed.body = res.error().text;  // status 0: no answer
    return failed;
  }

  // One employee per worker, registered through the service so its password is a kept value.
  // Asked again on a failure, which a misconfigured set-up may give.
  void RegisterEmployees() {
    for (int id = 1; id <= kEmployees; ++id) {
      testsupport::Response res;
      for (int attempt = 0; attempt < 5 && res.status != 200; ++attempt) {
        res = Call("POST", "/funcionario/cadastro", EmployeeBody(id, "seed", 0));
      }
      ASSERT_EQ(res.status, 200) << res.body;
    }
    ASSERT_EQ(pg().Scalar("SELECT count(*) FROM funcionarios"), std::to_string(kEmployees));
  }

  static std::string EmployeeBody(int id, std::string_view name, int tag) {
    return fmt::format(
        R"({{"nome":"{}-{}","cpf":"cpf-{}","numero_de_filhos":{},"estado_civil":"casado",)"
        R"("renda":{},"data_pagamento":"dia {}","carga_horaria":{}.5,"creci":{},)"
        R"("funcao":"corretor","password":"{}"}})",
        name, tag, id, tag % 7, 1000 + tag, tag % 28, 20 + tag % 20, tag, kEmployeePassword);
  }

  // The mixed traffic of one worker: `rounds` rounds, each of up to nine requests.
  void Work(int worker, int rounds, Tally& tally, const std::atomic<bool>& switched) {
    for (int round = 0; round < rounds; ++round) {
      const int tag = worker * 10'000 + round;
      const bool after_switch = switched.load();
      auto record = [&](const testsupport::Response& res, std::multiset<std::string>* kept,
                        std::string row) {
        std::lock_guard lock(tally.mu);
        ++tally.statuses[res.status];
        if (res.status == 200) {
          if (kept != nullptr) kept->insert(std::move(row));
          return;
        }
        tally.failures.push_back(fmt::format("{} {}", res.status, res.body));
        if (after_switch) ++tally.failures_after_switch;
      };

      record(Call("POST", "/condominio/cadastrar",
                  fmt::format(R"({{"nome":"cond-{0}","quantidade_imoveis":{0},)"
                              R"("aminidades":"piscina","taxa":{0}.25,"ano_construcao":1999,)"
                              R"("status":"ativo","rua":"rua-{0}","numero":{0},)"
                              R"("cidade":"cidade","estado":"SP","cep":"cep-{0}"}})",
                              tag)),
             &tally.condominios, fmt::format("cond-{0}|{0}|piscina|{0}.25|1999|ativo", tag));
      record(Call("POST", "/imovel/cadastrar",
                  fmt::format(R"({{"tipo":"imovel-{0}","preco":{0},"area_total":{1},)"
                              R"("estado":"novo","num_quartos":3,"num_banheiros":2,)"
                              R"("id_condominio":{2}}})",
                              tag, tag + 1, tag % 50 + 1)),
             &tally.imoveis, fmt::format("imovel-{0}|{0}|{1}|novo|3|2|{2}", tag, tag + 1, tag % 50 + 1));
      record(Call("GET", fmt::format("/imovel/buscar/{}", round % 40 + 1)), nullptr, "");
      static constexpr std::string_view kLists[] = {"/cliente/listar", "/condominio/listar",
                                                    "/imovel/listar", "/funcionario/todos"};
      record(Call("GET", kLists[round % 4]), nullptr, "");
      if (round % 4 == 0) {
        record(Call("POST", "/cliente/cadastrar",
                    fmt::format(R"({{"cpf":"cli-{0}","nome":"cliente-{0}","numero_de_filhos":2,)"
                                R"("estado_civil":"solteiro","renda":{0},"senha":"s-{0}"}})",
                                tag)),
               &tally.clientes, fmt::format("cli-{0}|cliente-{0}|2|solteiro|{0}", tag));
      }
      if (round % 6 == 0) {
        const int id = worker + 1;
        auto res = Call("POST", fmt::format("/funcionario/atualizar/{}", id),
                        EmployeeBody(id, "upd", tag));
        record(res, nullptr, "");
        if (res.status == 200) {
          std::lock_guard lock(tally.mu);
          tally.last_update[id] = fmt::format("upd-{}|{}", tag, 1000 + tag);
        }
        record(Call("POST", "/Login",
                    fmt::format(R"({{"cpf":"cpf-{}","password":"{}"}})", id, kEmployeePassword)),
               nullptr, "");
      }
      if (round % 9 == 0) {
        record(Call("POST", "/funcionario/cadastro", EmployeeBody(100 + tag, "novo", tag)),
               &tally.funcionarios, fmt::format("novo-{}|cpf-{}", tag, 100 + tag));
      }
    }
  }

  void RunTraffic(int rounds, Tally& tally, const std::function<void()>& midway = {}) {
    std::atomic<bool> switched{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] { Work(w, rounds, tally, switched); });
    }
    if (midway) {
      // Once the traffic is well under way.
      while (true) {
        {
          std::lock_guard lock(tally.mu);
          int answered = 0;
          for (const auto& [status, n] : tally.statuses) answered += n;
          if (answered >= kWorkers * rounds * 2) break;
        }
        std::this_thread::sleep_for(20ms);
      }
      midway();
      switched = true;
    }
    for (auto& t : workers) t.join();
  }

  // The rows of `sql` (whose columns are joined by '|'), as a multiset.
  std::multiset<std::string> Rows(const std::string& sql) {
    const std::string all =
        pg().Scalar("SELECT coalesce(string_agg(r, E'\\n'), '') FROM (" + sql + ") AS t(r)");
    std::multiset<std::string> rows;
    size_t start = 0;
    while (start < all.size()) {
      const size_t end = all.find('\n', start);
      rows.insert(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return rows;
  }

  // Every registration answered 200 is in its own table with its own values, and nothing else
  // is there.
  void ExpectRowsMatch(const Tally& tally) {
    EXPECT_EQ(Rows("SELECT concat_ws('|', nome, quantidade_imoveis, aminidades, taxa, "
                   "ano_construcao, status) FROM condominios"),
              tally.condominios);
    EXPECT_EQ(Rows("SELECT concat_ws('|', tipo, preco, area_total, estado, num_quartos, "
                   "num_banheiros, id_condominio) FROM imoveis"),
              tally.imoveis);
    EXPECT_EQ(Rows("SELECT concat_ws('|', cpf, nome, numero_de_filhos, estado_civil, renda) "
                   "FROM clientes"),
              tally.clientes);
    EXPECT_EQ(Rows("SELECT concat_ws('|', nome, cpf) FROM funcionarios WHERE id > " +
                   std::to_string(kEmployees)),
              tally.funcionarios);
    // Each condominium's address is the one sent with it.
    EXPECT_EQ(pg().Scalar("SELECT count(*) FROM condominios c JOIN enderecos e ON "
                          "e.id = c.id_endereco AND e.rua = 'rua-' || c.quantidade_imoveis AND "
                          "e.numero = c.quantidade_imoveis"),
              std::to_string(tally.condominios.size()));
    for (const auto& [id, row] : tally.last_update) {
      EXPECT_EQ(pg().Scalar("SELECT concat_ws('|', nome, renda) FROM funcionarios WHERE id = " +
                            std::to_string(id)),
                row);
    }
  }

  std::string dir_;
  std::unique_ptr<ApiProcess> bouncer_;
  std::vector<std::unique_ptr<ApiProcess>> instances_;
  std::unique_ptr<ApiProcess> balancer_;
};

std::string Summary(const Tally& tally) {
  std::string out;
  for (const auto& [status, n] : tally.statuses) out += fmt::format("{}: {}  ", status, n);
  for (size_t i = 0; i < tally.failures.size() && i < 10; ++i) out += "\n  " + tally.failures[i];
  return out;
}

// The documented settings: the statement cache off behind a transaction pooler. One instance is
// stopped in the middle; the balancer carries on with the other.
TEST_F(PoolerTest, DocumentedSettingsLoseNothingAndSurviveAnInstanceStopping) {
  ASSERT_TRUE(StartService({{"DB_STATEMENT_CACHE", "off"}, {"DB_POOL_SIZE", "8"}}));
  ASSERT_NO_FATAL_FAILURE(RegisterEmployees());
  Tally tally;
  int stopped_status = -1;
  RunTraffic(36, tally, [&] { stopped_status = instances_[0]->Stop(10s); });
  SCOPED_TRACE(Summary(tally));

  EXPECT_EQ(stopped_status, 0) << instances_[0]->Stderr();
  EXPECT_TRUE(instances_[1]->Running());
  EXPECT_EQ(tally.statuses.count(500), 0u);
  EXPECT_EQ(tally.failures_after_switch, 0);
  EXPECT_EQ(tally.failures.size(), 0u);
  ExpectRowsMatch(tally);
  EXPECT_EQ(bouncer_->Stderr().find("unsupported startup parameter"), std::string::npos);
}

// Misconfigured: the statement cache left on behind the transaction pooler. Requests may fail,
// with a text that says why, but no row is ever wrong.
TEST_F(PoolerTest, StatementCacheLeftOnFailsClearlyButNeverWritesAWrongRow) {
  ASSERT_TRUE(StartService({{"DB_STATEMENT_CACHE", "on"}, {"DB_POOL_SIZE", "8"}}));
  ASSERT_NO_FATAL_FAILURE(RegisterEmployees());
  Tally tally;
  RunTraffic(18, tally);
  SCOPED_TRACE(Summary(tally));
  ExpectRowsMatch(tally);
  for (const std::string& failure : tally.failures) {
    EXPECT_TRUE(failure.starts_with("500 {\"message\":\"postgres: prepared statement"))
        << failure;
  }
}

}  // namespace
