// Several database servers on loopback: a pg_auto_failover monitor, a primary and a standby
// (synchronous, with the service's role committing at remote_apply), two instances of the service
// that know both servers and read from the standby (DB_READ_FROM=standby), HAProxy in front of
// them. Mixed traffic on every route while the servers switch over and then while the primary is
// killed; afterwards every write answered 200 must be in the new primary once, and every list must
// have shown every registration answered before it was asked for.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "tests/support/api_process.h"
#include "tests/support/balancer.h"
#include "tests/support/child_process.h"
#include "tests/support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ApiProcess;
using testsupport::ProcessOptions;

constexpr const char* kAutoctl = "/usr/bin/pg_autoctl";
constexpr const char* kAppUser = "imobiliaria";
constexpr const char* kAppPassword = "senha-do-servico";
constexpr const char* kDbName = "imobiliaria";
constexpr const char* kEmployeePassword = "segredo-forte";
constexpr int kEmployees = 4;

// The bin directory of the highest installed PostgreSQL, which pg_autoctl runs.
std::string ServerBinaries() {
  std::string best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && fs::exists(entry.path() / "bin" / "pg_ctl")) {
      best_version = version;
      best = entry.path() / "bin";
    }
  }
  return best;
}

// One statement on a connection of its own; the first column of the first row, or nullopt.
std::optional<std::string> Query(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::optional<std::string> value;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      value = PQgetvalue(r, 0, 0);
    } else if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      value = "";
    } else {
      std::cerr << "failover test: " << PQresultErrorMessage(r) << "in: " << sql << "\n";
    }
    PQclear(r);
  }
  PQfinish(conn);
  return value;
}

// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// The postmaster of a data directory, from its pid file; 0 when none runs.
pid_t PostmasterOf(const std::string& pgdata) {
  std::ifstream in(pgdata + "/postmaster.pid");
  pid_t pid = 0;
  in >> pid;
  return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
}

// The monitor and its nodes, each run by `pg_autoctl run` as the server account, in `dir`.
class Formation {
 public:
  explicit Formation(std::string dir) : dir_(std::move(dir)), bindir_(ServerBinaries()) {}

  ~Formation() {
    for (auto& node : nodes_) StopNode(node);
    if (monitor_ != nullptr) monitor_->Stop(20s);
    ImmediateStop(dir_ + "/monitor");
  }

  ::testing::AssertionResult StartMonitor() {
    monitor_port_ = testsupport::FreePort();
    if (auto made = Once({"create", "monitor", "--pgdata", dir_ + "/monitor", "--pgport",
                          std::to_string(monitor_port_), "--hostname", "127.0.0.1", "--listen",
                          "127.0.0.1", "--auth", "trust", "--no-ssl"});
        !made) {
      return made;
    }
    monitor_ = Run(dir_ + "/monitor", monitor_port_);
    if (!monitor_->WaitReady(30s)) {
      return ::testing::AssertionFailure() << "the monitor did not start:\n" << monitor_->Stderr();
    }
    // Failures noticed within seconds, not the defaults' tens of seconds: a node is unhealthy
    // after 3 s without answering its checks, and a primary that cannot be reached is taken for
    // demoted after 5 s.
    // The server takes connections before its keeper has finished setting it up: a few tries.
    for (const char* setting :
         {"health_check_period = 1000", "health_check_timeout = 1000",
          "health_check_max_retries = 1", "health_check_retry_delay = 500",
          "node_considered_unhealthy_timeout = 3000", "primary_demote_timeout = 5000"}) {
      const std::string sql = fmt::format("ALTER SYSTEM SET pgautofailover.{}", setting);
      bool set = false;
      for (int i = 0; i < 50 && !(set = MonitorQuery(sql).has_value()); ++i) {
        std::this_thread::sleep_for(200ms);
      }
      if (!set) return ::testing::AssertionFailure() << "cannot set " << setting;
    }
    MonitorQuery("SELECT pg_reload_conf()");
    return ::testing::AssertionSuccess();
  }

  // Adds a node; the first becomes the primary, the next ones its standbys.
  ::testing::AssertionResult AddNode() {
    const int port = testsupport::FreePort();
    const std::string name = fmt::format("node{}", nodes_.size() + 1);
    const std::string pgdata = dir_ + "/" + name;
    if (auto made = Once(
            {"create",     "postgres",  "--pgdata", pgdata,      "--pgport", std::to_string(port),
             "--hostname", "127.0.0.1", "--listen", "127.0.0.1", "--name",   name,
             "--dbname",   kDbName,     "--auth",   "trust",     "--no-ssl", "--pg-hba-lan",
             "--monitor",  MonitorUri()});
        !made) {
      return made;
    }
    nodes_.push_back(
        Node{.name = name, .pgdata = pgdata, .port = port, .keeper = Run(pgdata, port)});
    if (!nodes_.back().keeper->WaitReady(60s)) {
      return ::testing::AssertionFailure() << name << " did not start:\n"
                                           << nodes_.back().keeper->Stderr();
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until every node that runs reports the state the monitor assigned it, one of them
  // primary.
  bool WaitSettled(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto unsettled = MonitorQuery(
          "SELECT count(*) FILTER (WHERE reportedstate <> goalstate OR reportedstate NOT IN "
          "('primary', 'secondary')) || ',' || count(*) FILTER (WHERE reportedstate = 'primary') "
          "FROM pgautofailover.node WHERE nodeport IN (" +
          RunningPorts() + ")");
      if (unsettled == "0,1") return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Whether the monitor has a node other than `i` reporting itself primary (or a primary that
  // waits for a standby): pg_auto_failover's own failover is through.
  bool MonitorSeesPrimaryBesides(size_t i) const {
    return MonitorQuery(fmt::format("SELECT count(*) FROM pgautofailover.node WHERE reportedstate "
                                    "IN ('wait_primary', 'primary') AND nodeport <> {}",
                                    nodes_[i].port)) == "1";
  }

  // The node that takes writes now (by asking each one), or nullopt.
  std::optional<size_t> Primary() const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].killed) continue;
      if (Query(SuperuserConnInfo(i) + " connect_timeout=1", "SELECT pg_is_in_recovery()") == "f") {
        return i;
      }
    }
    return std::nullopt;
  }

  // The monitor's own transaction may meet a keeper's report in a deadlock, which its server
  // breaks by rolling the switchover back: nothing changed, so it is asked again.
  ::testing::AssertionResult Switchover() {
    ::testing::AssertionResult asked = ::testing::AssertionFailure();
    for (int attempt = 0; attempt < 3; ++attempt) {
      asked = Once({"perform", "switchover", "--pgdata", dir_ + "/monitor"}, 120s);
      if (asked || std::string_view(asked.message()).find("deadlock detected") ==
                       std::string_view::npos) {
        break;
      }
      std::this_thread::sleep_for(1s);
    }
    return asked;
  }

  // A hard kill of node `i`: its keeper and its postmaster, at once (SIGKILL), as a lost machine.
  void Kill(size_t i) {
    Node& node = nodes_[i];
    const pid_t postmaster = PostmasterOf(node.pgdata);
    std::vector<pid_t> victims = ChildrenOf(node.keeper->pid());
    victims.push_back(node.keeper->pid());
    victims.push_back(postmaster);
    for (pid_t pid : victims) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    node.killed = true;
    node.keeper->WaitExit(5s);
  }

  // DB_HOST and DB_PORT for the service: every node.
  std::string Hosts() const {
    std::vector<std::string> hosts(nodes_.size(), "127.0.0.1");
    return fmt::format("{}", fmt::join(hosts, ","));
  }
  std::string Ports() const {
    std::vector<int> ports;
    for (const Node& n : nodes_) ports.push_back(n.port);
    return fmt::format("{}", fmt::join(ports, ","));
  }
  std::string SuperuserConnInfo(size_t i) const {
    return fmt::format("host=127.0.0.1 port={} user=postgres dbname={}", nodes_[i].port, kDbName);
  }
  int Port(size_t i) const { return nodes_[i].port; }
  std::optional<std::string> MonitorQuery(const std::string& sql) const {
    return Query(
        fmt::format("host=127.0.0.1 port={} user=postgres dbname=pg_auto_failover", monitor_port_),
        sql);
  }
  std::string Logs() const {
    std::string out = monitor_ != nullptr ? "--- monitor\n" + monitor_->Stderr() : "";
    for (const Node& n : nodes_) out += "--- " + n.name + "\n" + n.keeper->Stderr();
    return out;
  }

 private:
  struct Node {
    std::string name;
    std::string pgdata;
    int port = 0;
    std::unique_ptr<ApiProcess> keeper;
    bool killed = false;
  };

  testsupport::Env Environment() const {
    return {{"PATH", bindir_ + ":/usr/bin:/bin"},
            {"XDG_CONFIG_HOME", dir_ + "/config"},
            {"XDG_DATA_HOME", dir_ + "/data"},
            {"HOME", dir_}};
  }

  ProcessOptions Options(std::vector<std::string> args, int port) const {
    ProcessOptions options;
    options.binary = kAutoctl;
    options.args = std::move(args);
    options.env = Environment();
    options.env_file = std::nullopt;
    options.workdir = dir_;
    options.port = port;
    options.as_server_account = true;  // pg_autoctl, as PostgreSQL, refuses to run as root
    return options;
  }

  // A pg_autoctl command that ends by itself, successfully.
  ::testing::AssertionResult Once(std::vector<std::string> args,
                                  std::chrono::seconds timeout = 60s) {
    const std::string what = fmt::format("pg_autoctl {}", fmt::join(args, " "));
    ApiProcess command(Options(std::move(args), /*port=*/1));
    const std::optional<int> status = command.WaitExit(timeout);
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << what << " ended with " << (status ? std::to_string(*status) : "no exit") << ":\n"
           << command.Stderr();
  }

  std::unique_ptr<ApiProcess> Run(const std::string& pgdata, int port) const {
    return std::make_unique<ApiProcess>(Options({"run", "--pgdata", pgdata}, port));
  }

  std::string MonitorUri() const {
    return fmt::format("postgres://autoctl_node@127.0.0.1:{}/pg_auto_failover?sslmode=disable",
                       monitor_port_);
  }

  std::string RunningPorts() const {
    std::vector<int> ports;
    for (const Node& n : nodes_) {
      if (!n.killed) ports.push_back(n.port);
    }
    return fmt::format("{}", fmt::join(ports, ","));
  }

  void StopNode(Node& node) {
    if (node.keeper != nullptr) node.keeper->Stop(20s);
    ImmediateStop(node.pgdata);
  }

  // A server that outlived its keeper (killed, or not stopped in time) stops at once.
  static void ImmediateStop(const std::string& pgdata) {
    const pid_t postmaster = PostmasterOf(pgdata);
    if (postmaster == 0) return;
    ::kill(postmaster, SIGQUIT);
    for (int i = 0; i < 100 && ::kill(postmaster, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  }

  std::string dir_;
  std::string bindir_;
  int monitor_port_ = 0;
  std::unique_ptr<ApiProcess> monitor_;
  std::vector<Node> nodes_;
};

// What the traffic saw. Registrations carry a tag of their own in one field (`cond-<n>`,
// `imovel-<n>`, `cli-<n>`), which is how the lists and the rows are matched against them.
struct Tally {
  enum Kind { kCondominio, kImovel, kCliente, kKinds };

  std::mutex mu;
  Clock::time_point start = Clock::now();
  std::map<int, int> statuses;
  std::set<std::string> sent[kKinds];
  std::vector<std::string> acked[kKinds];  // in the order their 200s arrived
  // Employee updates by employee, in the order sent: the row, and whether it was answered 200.
  std::map<int, std::vector<std::pair<std::string, bool>>> updates;
  struct Failure {
    double at;  // seconds since the start
    bool write;
    std::string text;
  };
  std::vector<Failure> failures;
  std::vector<double> write_successes;  // seconds since the start
  int reads = 0;
  int missed_reads = 0;  // lists that lacked a registration answered before they were asked for
  int strange_rows = 0;  // list rows whose tag was never sent
  std::vector<std::string> examples;
  double slowest = 0;  // seconds, the slowest answer
  std::string slowest_what;

  double Now() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
};

// The tags of `kind` in a list's answer.
std::unordered_set<std::string> TagsIn(const std::string& body, std::string_view prefix) {
  std::unordered_set<std::string> tags;
  const std::string needle = "\"" + std::string(prefix);
  for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at)) {
    const size_t end = body.find('"', at + 1);
    if (end == std::string::npos) break;
    tags.insert(body.substr(at + 1, end - at - 1));
    at = end;
  }
  return tags;
}

constexpr std::string_view kPrefixes[Tally::kKinds] = {"cond-", "imovel-", "cli-"};
constexpr std::string_view kLists[Tally::kKinds] = {"/condominio/listar", "/imovel/listar",
                                                    "/cliente/listar"};

std::string EmployeeBody(int id, std::string_view name, int tag) {
  return fmt::format(
      R"({{"nome":"{}-{}","cpf":"cpf-{}","numero_de_filhos":{},"estado_civil":"casado",)"
      R"("renda":{},"data_pagamento":"dia {}","carga_horaria":{}.5,"creci":{},)"
      R"("funcao":"corretor","password":"{}"}})",
      name, tag, id, tag % 7, 1000 + tag, tag % 28, 20 + tag % 20, tag, kEmployeePassword);
}

std::string RegistrationBody(Tally::Kind kind, int tag) {
  switch (kind) {
    case Tally::kCondominio:
      return fmt::format(R"({{"nome":"cond-{0}","quantidade_imoveis":{0},)"
                         R"("aminidades":"piscina","taxa":{0}.25,"ano_construcao":1999,)"
                         R"("status":"ativo","rua":"rua-{0}","numero":{0},)"
                         R"("cidade":"cidade","estado":"SP","cep":"cep-{0}"}})",
                         tag);
    case Tally::kImovel:
      return fmt::format(R"({{"tipo":"imovel-{0}","preco":{0},"area_total":{1},)"
                         R"("estado":"novo","num_quartos":3,"num_banheiros":2,)"
                         R"("id_condominio":{2}}})",
                         tag, tag + 1, tag % 50 + 1);
    default:
      return fmt::format(R"({{"cpf":"cli-{0}","nome":"cliente-{0}","numero_de_filhos":2,)"
                         R"("estado_civil":"solteiro","renda":{0},"senha":"s-{0}"}})",
                         tag);
  }
}

constexpr std::string_view kRegistrations[Tally::kKinds] = {
    "/condominio/cadastrar", "/imovel/cadastrar", "/cliente/cadastrar"};

class FailoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kAutoctl)) return;
    std::string pattern = (fs::temp_directory_path() / "api-failover-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const testsupport::Account account = testsupport::ServerAccount();
    if (account.switch_user) {
      ASSERT_EQ(::chown(dir_.c_str(), account.uid, account.gid), 0);
    }
    formation_ = std::make_unique<Formation>(dir_);
    ASSERT_TRUE(formation_->StartMonitor()) << formation_->Logs();
    ASSERT_TRUE(formation_->AddNode()) << formation_->Logs();
    ASSERT_TRUE(formation_->AddNode()) << formation_->Logs();
    ASSERT_TRUE(formation_->WaitSettled(60s)) << formation_->Logs();
    ASSERT_NO_FATAL_FAILURE(LoadSchema());
    ASSERT_NO_FATAL_FAILURE(StartService());
  }

  static void TearDownTestSuite() {
    balancer_.reset();
    instances_.clear();
    formation_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Each test starts from no registrations but 50 condominiums, which the properties name.
  void SetUp() override {
    if (!fs::exists(kAutoctl)) GTEST_SKIP() << kAutoctl << " is not installed";
    ASSERT_NE(balancer_, nullptr);
    const auto primary = formation_->Primary();
    ASSERT_TRUE(primary);
    ASSERT_TRUE(Query(formation_->SuperuserConnInfo(*primary),
                      "TRUNCATE condominios, enderecos, imoveis, clientes RESTART IDENTITY"));
    for (int id = 1; id <= 50; ++id) {
      std::string body = RegistrationBody(Tally::kCondominio, id);
      body.replace(body.find("cond-"), 5, "seed-");
      ASSERT_EQ(Call(balancer_->port(), "POST", "/condominio/cadastrar", body).status, 200);
    }
  }

  // The service's role, its tables, and its commits acknowledged only once the synchronous
  // standby has applied them: a role setting, so it holds on every node and after a failover.
  static void LoadSchema() {
    const auto primary = formation_->Primary();
    ASSERT_TRUE(primary);
    const std::string admin = formation_->SuperuserConnInfo(*primary);
    std::ifstream in(testsupport::SourceDir() + "/db/schema.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    ASSERT_FALSE(schema.str().empty());
    ASSERT_TRUE(
        Query(admin, fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", kAppUser, kAppPassword)));
    ASSERT_TRUE(Query(
        admin, fmt::format("ALTER ROLE {} SET synchronous_commit = 'remote_apply'", kAppUser)));
    ASSERT_TRUE(Query(admin, fmt::format("ALTER SCHEMA public OWNER TO {}", kAppUser)));
    ASSERT_TRUE(Query(fmt::format("host=127.0.0.1 port={} user={} password={} dbname={}",
                                  formation_->Port(*primary), kAppUser, kAppPassword, kDbName),
                      schema.str()));
  }

  static void StartService() {
    for (int i = 0; i < 2; ++i) {
      ProcessOptions options;
      admin_ports_.push_back(testsupport::FreePort());
      options.env = {{"API_MODE", "release"},
                     {"DB_HOST", formation_->Hosts()},
                     {"DB_PORT", formation_->Ports()},
                     {"DB_USER", kAppUser},
                     {"DB_NAME", kDbName},
                     {"DB_PASSWORD", kAppPassword},
                     {"DB_READ_FROM", "standby"},
                     {"DB_POOL_SIZE", "8"},
                     {"DB_CONNECT_TIMEOUT_MS", "2000"},
                     {"ADMIN_PORT", std::to_string(admin_ports_.back())}};
      instances_.push_back(std::make_unique<ApiProcess>(std::move(options)));
      ASSERT_TRUE(instances_.back()->WaitReady()) << instances_.back()->Stderr();
    }
    balancer_ = testsupport::StartBalancer(dir_, testsupport::FreePort(),
                                           {instances_[0]->port(), instances_[1]->port()});
    ASSERT_TRUE(balancer_->WaitReady()) << balancer_->Stderr();
    std::this_thread::sleep_for(500ms);  // both pass their first health checks
    for (int id = 1; id <= kEmployees; ++id) {
      ASSERT_EQ(
          Call(balancer_->port(), "POST", "/funcionario/cadastro", EmployeeBody(id, "seed", 0))
              .status,
          200);
    }
  }

  // One request on a fresh connection. A request whose answer takes longer than 30 s hangs: it
  // gets status 0, as one that got no answer at all.
  static testsupport::Response Call(int port, std::string_view method, std::string_view target,
                                    std::string_view body = "") {
    testsupport::Response failed;  // status 0: no answer
    testsupport::HttpClient client(port);
    if (!client.connected() ||
        !client.Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                                 "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                 method, target, port, body.size(), body))) {
      failed.body = "no connection";
      return failed;
    }
    auto res = client.Read(/*head=*/false, 30s);
    if (res) return *res;
    failed.body = res.error().text;
    return failed;
  }

  // One request, timed and counted; a failure is noted with its time.
  static testsupport::Response Timed(Tally& tally, int port, std::string_view method,
                                     std::string_view target, std::string_view body = "") {
    const auto sent = Clock::now();
    testsupport::Response res = Call(port, method, target, body);
    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
    std::lock_guard lock(tally.mu);
    ++tally.statuses[res.status];
    if (took > tally.slowest) {
      tally.slowest = took;
      tally.slowest_what =
          fmt::format("{} {} {} sent at {:.2f} s", res.status, method, target, tally.Now() - took);
    }
    if (res.status != 200) {
      tally.failures.push_back(
          {tally.Now(), method == "POST",
           fmt::format("{} {} {}: {}", res.status, method, target, res.body.substr(0, 160))});
    } else if (method == "POST") {
      tally.write_successes.push_back(tally.Now());
    }
    return res;
  }

  static void Register(Tally& tally, int port, Tally::Kind kind, int tag) {
    const std::string token = fmt::format("{}{}", kPrefixes[kind], tag);
    {
      std::lock_guard lock(tally.mu);
      tally.sent[kind].insert(token);
    }
    if (Timed(tally, port, "POST", kRegistrations[kind], RegistrationBody(kind, tag)).status ==
        200) {
      std::lock_guard lock(tally.mu);
      tally.acked[kind].push_back(token);
    }
  }

  // A list must show every registration of its kind answered 200 before it was asked for, and
  // nothing that was never sent.
  static void CheckedList(Tally& tally, int port, Tally::Kind kind) {
    size_t before = 0;
    {
      std::lock_guard lock(tally.mu);
      before = tally.acked[kind].size();
    }
    const testsupport::Response res = Timed(tally, port, "GET", kLists[kind]);
    if (res.status != 200) return;
    const std::unordered_set<std::string> shown = TagsIn(res.body, kPrefixes[kind]);
    std::lock_guard lock(tally.mu);
    ++tally.reads;
    for (size_t i = 0; i < before; ++i) {
      if (!shown.contains(tally.acked[kind][i])) {
        ++tally.missed_reads;
        if (tally.examples.size() < 10) {
          tally.examples.push_back(fmt::format("{} at {:.2f} s lacked {}", kLists[kind],
                                               tally.Now(), tally.acked[kind][i]));
        }
        break;
      }
    }
    for (const std::string& tag : shown) {
      if (!tally.sent[kind].contains(tag)) ++tally.strange_rows;
    }
  }

  // The mixed traffic of one client through the balancer until `stop`: every route.
  static void Work(int worker, Tally& tally, const std::atomic<bool>& stop) {
    const int port = balancer_->port();
    for (int round = 0; !stop.load(); ++round) {
      const int tag = (worker + 1) * 100'000 + round;
      Register(tally, port, Tally::kCondominio, tag);
      Register(tally, port, Tally::kImovel, tag);
      CheckedList(tally, port, static_cast<Tally::Kind>(round % Tally::kKinds));
      Timed(tally, port, "GET", fmt::format("/imovel/buscar/{}", round % 40 + 1));
      if (round % 4 == 0) Register(tally, port, Tally::kCliente, tag);
      if (round % 8 == 0) Timed(tally, port, "GET", "/funcionario/todos");
      if (worker < kEmployees && round % 10 == 0) {
        const int id = worker + 1;
        const bool ok = Timed(tally, port, "POST", fmt::format("/funcionario/atualizar/{}", id),
                              EmployeeBody(id, "upd", tag))
                            .status == 200;
        {
          std::lock_guard lock(tally.mu);
          tally.updates[id].emplace_back(fmt::format("upd-{}|{}", tag, 1000 + tag), ok);
        }
        Timed(tally, port, "POST", "/Login",
              fmt::format(R"({{"cpf":"cpf-{}","password":"{}"}})", id, kEmployeePassword));
      }
    }
  }

  // Sessions the instances hold for reads on a standby, from their /metrics.
  static int ReadSessionsOnStandbys() {
    int sessions = 0;
    for (int port : admin_ports_) {
      const testsupport::Response res = Call(port, "GET", "/metrics");
      std::istringstream lines(res.body);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("api_db_sessions{") &&
            line.find(R"(role="standby",use="read")") != std::string::npos) {
          sessions += std::atoi(line.substr(line.rfind(' ') + 1).c_str());
        }
      }
    }
    return sessions;
  }

  // The rows of a registration kind in the primary, by tag.
  static std::multiset<std::string> Rows(Tally::Kind kind) {
    static constexpr std::string_view kSql[Tally::kKinds] = {
        "SELECT string_agg(nome, ',') FROM condominios WHERE nome LIKE 'cond-%'",
        "SELECT string_agg(tipo, ',') FROM imoveis", "SELECT string_agg(cpf, ',') FROM clientes"};
    const auto primary = formation_->Primary();
    std::multiset<std::string> rows;
    if (!primary) return rows;
    const std::string all =
        Query(formation_->SuperuserConnInfo(*primary), std::string(kSql[kind])).value_or("");
    std::istringstream in(all);
    for (std::string row; std::getline(in, row, ',');) rows.insert(row);
    return rows;
  }

  // Every registration answered 200 is in the primary once; nothing there was never sent; each
  // employee's row is its last update answered 200, or one sent after it whose answer failed.
  static void ExpectRowsMatch(const Tally& tally) {
    for (int kind = 0; kind < Tally::kKinds; ++kind) {
      const std::multiset<std::string> rows = Rows(static_cast<Tally::Kind>(kind));
      int lost = 0, doubled = 0, unknown = 0;
      for (const std::string& tag : tally.acked[kind]) lost += rows.contains(tag) ? 0 : 1;
      for (auto it = rows.begin(); it != rows.end(); it = rows.upper_bound(*it)) {
        doubled += rows.count(*it) > 1 ? 1 : 0;
        unknown += tally.sent[kind].contains(*it) ? 0 : 1;
      }
      std::cout << fmt::format("[failover] {}: {} answered 200, {} rows, {} lost, {} doubled\n",
                               kRegistrations[kind], tally.acked[kind].size(), rows.size(), lost,
                               doubled);
      EXPECT_EQ(lost, 0) << kRegistrations[kind];
      EXPECT_EQ(doubled, 0) << kRegistrations[kind];
      EXPECT_EQ(unknown, 0) << kRegistrations[kind];
    }
    const auto primary = formation_->Primary();
    ASSERT_TRUE(primary);
    for (const auto& [id, sent] : tally.updates) {
      const std::string row =
          Query(
              formation_->SuperuserConnInfo(*primary),
              fmt::format("SELECT concat_ws('|', nome, renda) FROM funcionarios WHERE id = {}", id))
              .value_or("");
      const auto last_ok =
          std::find_if(sent.rbegin(), sent.rend(), [](const auto& u) { return u.second; });
      const auto from = last_ok == sent.rend() ? sent.begin() : last_ok.base() - 1;
      const bool allowed =
          std::any_of(from, sent.end(), [&](const auto& u) { return u.first == row; }) ||
          last_ok == sent.rend();  // none answered 200: the row before this test's, or one sent
      EXPECT_TRUE(allowed) << "employee " << id << " holds " << row;
    }
  }

  static std::string dir_;
  static std::unique_ptr<Formation> formation_;
  static std::vector<std::unique_ptr<ApiProcess>> instances_;
  static std::vector<int> admin_ports_;
  static std::unique_ptr<ApiProcess> balancer_;
};

std::string FailoverTest::dir_;
std::unique_ptr<Formation> FailoverTest::formation_;
std::vector<std::unique_ptr<ApiProcess>> FailoverTest::instances_;
std::vector<int> FailoverTest::admin_ports_;
std::unique_ptr<ApiProcess> FailoverTest::balancer_;

// The failures that came in [from, to), seconds since the start: how many, of which writes, and
// the seconds from the first to the last.
std::string FailureWindow(const Tally& tally, double from, double to) {
  int count = 0, writes = 0;
  double first = -1, last = -1;
  for (const Tally::Failure& f : tally.failures) {
    if (f.at < from || f.at >= to) continue;
    ++count;
    writes += f.write ? 1 : 0;
    if (first < 0) first = f.at;
    last = f.at;
  }
  if (count == 0) return "no failed request";
  return fmt::format("{} failed requests ({} writes) from {:.2f} s to {:.2f} s after it: {:.2f} s",
                     count, writes, first - from, last - from, last - first);
}

// A registration on one instance, then at once a list on the other: the row is there, a thousand
// times in a row, while other clients keep both instances busy.
TEST_F(FailoverTest, AListOnAnotherInstanceShowsTheRegistrationJustAnswered) {
  Tally load;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) workers.emplace_back([&, w] { Work(w, load, stop); });
  int misses = 0, failed = 0, standby_sessions = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string body = RegistrationBody(Tally::kImovel, i);
    if (Call(instances_[i % 2]->port(), "POST", "/imovel/cadastrar", body).status != 200) {
      ++failed;
      continue;
    }
    const testsupport::Response list =
        Call(instances_[(i + 1) % 2]->port(), "GET", "/imovel/listar");
    if (list.status != 200) {
      ++failed;
    } else if (!TagsIn(list.body, "imovel-").contains(fmt::format("imovel-{}", i))) {
      ++misses;
    }
    if (i % 100 == 0) standby_sessions = std::max(standby_sessions, ReadSessionsOnStandbys());
  }
  stop = true;
  for (auto& t : workers) t.join();
  std::cout << fmt::format(
      "[failover] read-your-writes: 1000 registrations each listed at once on the other "
      "instance: {} missed, {} failed; {} reads checked under load, {} missed; up to {} read "
      "sessions on the standby\n",
      misses, failed, load.reads, load.missed_reads, standby_sessions);
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(load.missed_reads, 0) << fmt::format("{}", fmt::join(load.examples, "\n"));
  EXPECT_GT(standby_sessions, 0) << "no read was served by the standby";
}

// Mixed traffic from 24 clients through a switchover and then a hard kill of the new primary (its
// postmaster and its keeper, as a lost machine). Writes fail with a 500 while no primary takes
// them, reads go on at the standby (or the primary), no request hangs, and afterwards every write
// answered 200 is in the primary once.
TEST_F(FailoverTest, SwitchoverAndKilledPrimaryLoseNoAnsweredWrite) {
  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 24; ++w) workers.emplace_back([&, w] { Work(w, tally, stop); });
  std::atomic<int> standby_sessions{0};
  std::thread sampler([&] {
    while (!stop.load()) {
      standby_sessions = std::max(standby_sessions.load(), ReadSessionsOnStandbys());
      std::this_thread::sleep_for(250ms);
    }
  });
  const auto finish = [&] {
    stop = true;
    for (auto& t : workers) t.join();
    sampler.join();
  };

  std::this_thread::sleep_for(3s);
  const double switched = tally.Now();
  const auto switchover = formation_->Switchover();
  const double switch_done = tally.Now();
  if (!switchover || !formation_->WaitSettled(60s)) {
    finish();
    FAIL() << switchover.message() << formation_->Logs();
  }
  std::this_thread::sleep_for(3s);

  const auto primary = formation_->Primary();
  ASSERT_TRUE(primary) << formation_->Logs();
  const double killed = tally.Now();
  formation_->Kill(*primary);
  std::optional<double> promoted;
  while (!promoted && tally.Now() - killed < 60) {
    if (formation_->MonitorSeesPrimaryBesides(*primary)) promoted = tally.Now();
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(4s);  // writes go on at the new primary
  finish();

  // The first write answered 200 after the new primary took over, and the last failure after the
  // kill.
  // Writes are back once the last one failed and a later one succeeded.
  double last_write_failure = killed;
  for (const Tally::Failure& f : tally.failures) {
    if (f.write && f.at >= killed) last_write_failure = std::max(last_write_failure, f.at);
  }
  const size_t writes_after =
      static_cast<size_t>(std::count_if(tally.write_successes.begin(), tally.write_successes.end(),
                                        [&](double at) { return at > last_write_failure; }));
  std::string answers;
  for (const auto& [status, count] : tally.statuses) {
    answers += fmt::format("{}{}: {}", answers.empty() ? "" : ", ", status, count);
  }
  std::cout << fmt::format(
      "[failover] answers: {}\n"
      "[failover] switchover: pg_autoctl took {:.2f} s; {}\n"
      "[failover] kill: pg_auto_failover reported a new primary after {:.2f} s; the last write "
      "failed {:.2f} s after the kill, {} answered 200 since; {}\n"
      "[failover] reads checked against the rows: {}, missed a write answered before them: {}, "
      "rows never sent: {}; up to {} read sessions on a standby; slowest answer {:.2f} s ({})\n",
      answers, switch_done - switched, FailureWindow(tally, switched, killed),
      promoted ? *promoted - killed : -1, last_write_failure - killed, writes_after,
      FailureWindow(tally, killed, 1e9), tally.reads, tally.missed_reads, tally.strange_rows,
      standby_sessions.load(), tally.slowest, tally.slowest_what);
  // The first and the last failures of each event, as examples.
  for (const auto& [from, to] : {std::pair{switched, killed}, std::pair{killed, 1e9}}) {
    std::vector<const Tally::Failure*> window;
    for (const Tally::Failure& f : tally.failures) {
      if (f.at >= from && f.at < to) window.push_back(&f);
    }
    for (size_t i = 0; i < window.size(); ++i) {
      if (i < 4 || i + 4 >= window.size()) {
        std::cout << fmt::format("[failover]   at {:.2f} s: {}\n", window[i]->at, window[i]->text);
      }
    }
  }

  ASSERT_TRUE(promoted) << "no new primary after the kill\n" << formation_->Logs();
  EXPECT_GT(writes_after, 0u) << "no write succeeded after the new primary took over";
  // Every failure is a clear answer (no answer within 30 s is status 0): a 500, or the busy answer
  // of a registration or login that waited too long for a password thread on a loaded machine.
  for (const auto& [status, count] : tally.statuses) {
    EXPECT_TRUE(status == 200 || status == 500 || status == 503)
        << count << " answers of status " << status;
  }
  // Reads never failed: they went on at the standby, or were sent again.
  for (const Tally::Failure& f : tally.failures) EXPECT_TRUE(f.write) << f.text;
  EXPECT_EQ(tally.missed_reads, 0) << fmt::format("{}", fmt::join(tally.examples, "\n"));
  EXPECT_EQ(tally.strange_rows, 0);
  EXPECT_GT(standby_sessions.load(), 0) << "no read was served by a standby";
  ExpectRowsMatch(tally);
}

}  // namespace
