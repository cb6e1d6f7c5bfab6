// What an operator installs and runs: the version flag and the layout `cmake --install` makes,
// whose example unit starts the installed binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/paths.h"
#include "tests/support/pg_cluster.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Runs `command` through the shell; its exit status and what it printed.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the command answers before it serves, with nothing of the caller's environment and no
// .env: --help and --version print and end without starting, other arguments are refused, and
// a missing .env is an error that names the folder and the fix.
TEST(Operator, CommandLineAndAMissingDotEnv) {
  const fs::path empty = fs::temp_directory_path() / ("api-no-env-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  struct Case {
    std::string args;
    int status;
    std::string output;  // all of it, or (when `part`) a piece of it
    bool part = false;
  };
  const Case cases[] = {
      {"--version", 0, "imobiliaria-api " + ApiVersion() + "\n"},
      {"--help", 0, "Usage: imobiliaria-api [--help | --version]\n", true},
      {"--help", 0, "docs/OPERATING.md", true},
      {"-h", 0, "Usage: imobiliaria-api [--help | --version]\n", true},
      {"--bogus", 2, "imobiliaria-api: unknown argument \"--bogus\"; see imobiliaria-api --help\n"},
      {"--version extra", 2,
       "imobiliaria-api: unexpected argument \"extra\"; see imobiliaria-api --help\n"},
      {"", 1, "[api-debug] [ERROR] no .env in " + empty.string() + ": copy env.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto [status, out] = Shell("cd " + empty.string() + " && env -i " + ApiBinary() + " " + c.args);
    EXPECT_EQ(status, c.status) << out;
    if (c.part) {
      EXPECT_NE(out.find(c.output), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.output);
    }
  }
  fs::remove_all(empty);
}

TEST(Operator, InstallPutsTheBinarySchemaAndUnitInPlace) {
  const fs::path prefix = fs::temp_directory_path() / ("api-install-" + std::to_string(::getpid()));
  fs::remove_all(prefix);
  const auto [status, out] = Shell("cmake --install " + BuildDir() + " --prefix " +
                                 prefix.string());
  ASSERT_EQ(status, 0) << out;
  const fs::path share = prefix / "share" / "imobiliaria-api";
  EXPECT_EQ(Read(share / "schema.sql"), Read(fs::path(SourceDir()) / "db" / "schema.sql"));
  EXPECT_TRUE(fs::exists(share / "env.example"));

  const std::string unit = Read(share / "imobiliaria-api.service");
  const fs::path binary = prefix / "bin" / "imobiliaria-api";
  const std::string exec_start = "\nExecStart=" + binary.string() + "\n";
  EXPECT_NE(unit.find(exec_start), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_EQ(unit.find("Environment=ADMIN_PORT"), std::string::npos) << "it would win over .env";
  EXPECT_TRUE(fs::exists(prefix / "share" / "man" / "man1" / "imobiliaria-api.1"));
  const auto [version_status, version] = Shell(binary.string() + " --version");
  EXPECT_EQ(version_status, 0);
  EXPECT_EQ(version, "imobiliaria-api " + ApiVersion() + "\n");

  // The line docs/OPERATING.md gives for an existing server, twice: loading is repeatable.
  PgCluster& pg = PgCluster::Shared();
  ASSERT_TRUE(pg.Exec("DROP DATABASE IF EXISTS schema_load"));
  ASSERT_TRUE(pg.Exec("CREATE DATABASE schema_load"));
  const std::string load = "PGPASSWORD=" + pg.Password() + " psql \"host=" + pg.Host() +
                           " port=" + std::to_string(pg.Port()) + " dbname=schema_load user=" +
                           pg.User() + "\" -q -v ON_ERROR_STOP=1 -1 -f " +
                           (share / "schema.sql").string();
  for (int i = 0; i < 2; ++i) {
    const auto [load_status, said] = Shell(load);
    EXPECT_EQ(load_status, 0) << said;
  }
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace testsupport
