/*
 * Runs a throwaway PostgreSQL server for the tests. The constructor makes a temp directory, runs
 * initdb, starts the server on a free port and loads the schema; each step needs the one before,
 * and a failure ends the whole test program through Die. Queries open a connection of their own
 * from ConnInfo, so they follow the current port and database name. The server_ field holds the
 * child's pid, or no positive value when none runs, and Start and Stop rely on it.
 */
#include "tests/support/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "tests/support/child_process.h"
#include "tests/support/paths.h"

namespace testsupport {
namespace fs = std::filesystem;
namespace {

// The bin directory of the highest installed server version.
std::string FindServerBinaries() {
  std::string best;
  int best_version = -1;
  // With an error code, a missing directory gives an empty loop and so an empty result, not an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename();
    // Compared as numbers, 16 beats 9, which comparing text would reverse.
    const int version = std::atoi(name.c_str());
    if (version > best_version && fs::exists(entry.path() / "bin" / "postgres")) {
      best_version = version;
      best = entry.path() / "bin";
    }
  }
  return best;
}

// Binding to port 0 lets the kernel pick a port. The socket is closed again so that the server can
// bind that port itself; 0 means failure.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Each byte gives two digits, high half first: 0xA3 becomes "a3", and 16 bytes make 32 characters.
std::string RandomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned char>(in.get());
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Starts `argv` as the server account in `cwd`, output appended to `log`, with no setting of the
// test's environment. A test binary that dies takes it with it (SIGINT: a fast shutdown).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log) {
  // The account, arguments and environment are built before fork because the child may not
  // allocate. The pointer arrays refer into argv and env, which must stay unchanged until execve.
  const Account account = ServerAccount();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = ChildEnvironment({});
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Taken before fork, so the child can tell whether its parent is still this process.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here to exec.
  BecomeAndDieWithParent(account, SIGINT, parent);
  // Opened after the change of user, so a new log belongs to the server account. Appending keeps
  // the output of earlier starts.
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  if (chdir(cwd.c_str()) != 0) _exit(126);
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

// A death by signal is reported as the shell does: SIGKILL, 9, gives 137.
int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChownToServer(const std::string& path) {
  const Account account = ServerAccount();
  if (account.switch_user && chown(path.c_str(), account.uid, account.gid) != 0) {
    std::perror(("chown " + path).c_str());
  }
}

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};

}  // namespace

PgCluster& PgCluster::Shared() {
  static PgCluster cluster;
  return cluster;
}

PgCluster::PgCluster() {
  bindir_ = FindServerBinaries();
  if (bindir_.empty()) Die("no PostgreSQL server under /usr/lib/postgresql/*/bin");
  // mkdtemp fills in the X characters in place and makes the directory for its owner alone, so the
  // server account can enter only after the chown below.
  std::string pattern = (fs::temp_directory_path() / "api-pg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Die("cannot make a temp directory");
  dir_ = pattern;
  ChownToServer(dir_);
  port_ = FreePort();
  password_ = RandomHex(16);
  InitDb();
  Start();
  CreateDatabase();
}

PgCluster::~PgCluster() {
  // The server must be gone first, since it still writes into the directory.
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PgCluster::ConnInfo() const {
  std::ostringstream s;
  s << "host=" << host_ << " port=" << port_ << " user=" << user_ << " dbname=" << dbname_
    << " password=" << password_ << " sslmode=disable";
  return s.str();
}

void PgCluster::InitDb() {
  const std::string pwfile = dir_ + "/pwfile";
  {
    // The block closes the stream, so the password is written out before initdb reads it.
    std::ofstream out(pwfile);
    out << password_ << "\n";
  }
  chmod(pwfile.c_str(), 0600);
  ChownToServer(pwfile);
  const pid_t pid = Spawn({bindir_ + "/initdb", "-D", dir_ + "/data", "--auth=scram-sha-256",
                           "--username=" + user_, "--pwfile=" + pwfile, "-E", "UTF8",
                           "--locale=C", "--no-sync"},
                          dir_, dir_ + "/initdb.log");
  const int code = WaitExit(pid);
  fs::remove(pwfile);
  if (code != 0) Die("initdb failed");
}

// Does nothing while a server runs. After Stop it reuses the data directory and port, so ConnInfo
// stays valid across a restart.
void PgCluster::Start() {
  if (server_ > 0) return;
  server_ = Spawn({bindir_ + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_), "-c",
                   "listen_addresses=" + host_, "-c", "unix_socket_directories=" + dir_, "-c",
                   "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off",
                   "-c", "timezone=UTC"},
                  dir_, dir_ + "/postgres.log");
  WaitUntilReady();
}

void PgCluster::Stop() {
  if (server_ <= 0) return;
  // A fast shutdown disconnects clients, so the wait does not depend on tests closing their
  // sessions.
  kill(server_, SIGINT);  // fast shutdown
  WaitExit(server_);
  server_ = -1;
}

void PgCluster::WaitUntilReady() {
  const std::string probe =
      "host=" + host_ + " port=" + std::to_string(port_) + " dbname=postgres connect_timeout=2";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // PQping needs no valid credentials, so the probe carries no password.
  while (PQping(probe.c_str()) != PQPING_OK) {
    int status = 0;
    if (waitpid(server_, &status, WNOHANG) == server_) {
      // waitpid has already reaped the child; clearing the pid keeps Stop, called by Die, from
      // signalling it.
      server_ = -1;
      Die("the server exited at start");
    }
    if (std::chrono::steady_clock::now() > deadline) Die("the server did not come up in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PgCluster::CreateDatabase() {
  // Exec connects to the database named in dbname_, which does not exist yet. The name points to
  // "postgres" for this one statement and is put back before RestoreSchema needs it.
  const std::string dbname = dbname_;
  dbname_ = "postgres";
  const bool created = Exec("CREATE DATABASE " + dbname);
  dbname_ = dbname;
  if (!created) Die("cannot create the test database");
  if (!RestoreSchema()) Die("cannot load db/schema.sql");
}

namespace {

// One statement, `command` <every table of the public schema> `options`, run only when there is
// a table.
std::string OnEveryPublicTable(const std::string& command, const std::string& options) {
  // For tables a and b, "DROP TABLE" and "CASCADE" give DROP TABLE public.a, public.b CASCADE.
  // Without tables string_agg yields NULL, which EXECUTE would reject. Both arguments land inside
  // SQL quotes, so they must hold no single quote.
  return R"(
    DO $$
    DECLARE tables text;
    BEGIN
      SELECT string_agg(format('%I.%I', schemaname, tablename), ', ') INTO tables
        FROM pg_tables WHERE schemaname = 'public';
      IF tables IS NOT NULL THEN
        EXECUTE ')" + command + " ' || tables || ' " + options + R"(';
      END IF;
    END $$;)";
}

}  // namespace

bool PgCluster::RestoreSchema() {
  std::ifstream in(SourceDir() + "/db/schema.sql");
  std::stringstream schema;
  schema << in.rdbuf();
  // An unreadable file also reads as empty, and returning here leaves the existing tables alone.
  if (schema.str().empty()) return false;
  // Sent as one string, the drop and the schema share a transaction unless the schema has
  // transaction commands of its own.
  return Exec(OnEveryPublicTable("DROP TABLE", "CASCADE") + schema.str());
}

bool PgCluster::Exec(const std::string& sql) {
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(ConnInfo().c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "test cluster: " << PQerrorMessage(conn.get());
    return false;
  }
  std::unique_ptr<PGresult, ResultClearer> r(PQexec(conn.get(), sql.c_str()));
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "test cluster: " << PQerrorMessage(conn.get()) << "in: " << sql;
    return false;
  }
  return true;
}

std::string PgCluster::Scalar(const std::string& sql) {
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(ConnInfo().c_str()));
  // After a failed connection PQexec returns null, whose status is a fatal error, so the check
  // below covers that too.
  std::unique_ptr<PGresult, ResultClearer> r(PQexec(conn.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) {
    ADD_FAILURE() << "test cluster: " << PQerrorMessage(conn.get()) << "in: " << sql;
    return "";
  }
  return PQgetvalue(r.get(), 0, 0);
}

bool PgCluster::EnableTls(const std::string& cert_pem, const std::string& key_pem,
                          const std::string& hba_line) {
  const std::string data = dir_ + "/data";
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closing flushes the text, so the stream state returned below includes late write errors.
    out.close();
    chmod(path.c_str(), 0600);
    ChownToServer(path);
    return static_cast<bool>(out);
  };
  std::ifstream hba_in(data + "/pg_hba.conf");
  std::stringstream rules;
  // PostgreSQL uses the first matching rule, so the new line must precede the existing ones.
  rules << hba_line << "\n" << hba_in.rdbuf();
  hba_in.close();
  if (!write(data + "/server.crt", cert_pem) || !write(data + "/server.key", key_pem) ||
      !write(data + "/pg_hba.conf", rules.str())) {
    ADD_FAILURE() << "test cluster: cannot write the TLS files";
    return false;
  }
  // ALTER SYSTEM only stores the setting; the reload makes the server read it and the new rules
  // without a restart.
  return Exec("ALTER SYSTEM SET ssl = on") && Scalar("SELECT pg_reload_conf()") == "t";
}

bool PgCluster::Reset() {
  return Exec(OnEveryPublicTable("TRUNCATE", "RESTART IDENTITY CASCADE"));
}

// Prints the logs before removing their directory. While the constructor is still running, exit
// calls no destructor for the cluster, so the server and files are cleaned up here.
void PgCluster::Die(const std::string& why) {
  std::cerr << "test cluster: " << why << "\n";
  for (const char* log : {"/initdb.log", "/postgres.log"}) {
    std::ifstream in(dir_ + log);
    if (in) std::cerr << "--- " << log + 1 << "\n" << in.rdbuf() << "\n";
  }
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  std::exit(1);
}

}  // namespace testsupport
