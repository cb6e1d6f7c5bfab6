// A throw-away PostgreSQL cluster for tests: its own data directory under the temp dir, listening
// on 127.0.0.1 at a free port (socket in the same directory), with password authentication and a
// database loaded from db/schema.sql. Never touches a cluster of the system.
#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

class PgCluster {
 public:
  // The cluster of this test binary: started at first use (from the main thread), stopped and
  // removed at exit. A cluster that cannot start ends the test binary with its log on stderr.
  static PgCluster& Shared();

  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& DbName() const { return dbname_; }
  // "host=... port=... user=... dbname=... password=... sslmode=disable"
  std::string ConnInfo() const;

  // Runs `sql` (one or more statements) on a connection of its own. On failure records a test
  // failure with the server's message and gives false.
  bool Exec(const std::string& sql);
  // The first column of the first row of `sql` as text; "" (and a test failure) when it fails.
  std::string Scalar(const std::string& sql);
  // Empties every table of the public schema and restarts their id sequences.
  bool Reset();
  // Drops every table of the public schema and loads db/schema.sql again: the tables as new,
  // after a test changed them.
  bool RestoreSchema();

  // Turns TLS on with this certificate and key (PEM), and puts `hba_line` first in the
  // server's client authentication rules; then reloads the configuration. False on failure.
  bool EnableTls(const std::string& cert_pem, const std::string& key_pem,
                 const std::string& hba_line);

  // Fast shutdown, keeping the data; Start brings the server back on the same port.
  void Stop();
  void Start();

 private:
  void InitDb();
  void CreateDatabase();
  void WaitUntilReady();
  [[noreturn]] void Die(const std::string& why);

  std::string bindir_;
  std::string dir_;  // temp directory: data/, the socket and the server's log
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string user_ = "api_test";
  std::string password_;
  std::string dbname_ = "api_test";
  pid_t server_ = -1;
};

}  // namespace testsupport
