/*
 * Tests for building a libpq connection string from database settings and for loading settings
 * from a .env file and the environment. The string is checked twice, as exact text and by having
 * libpq parse it back. The Load tests work in fresh temporary directories, because Load looks for
 * .env in the current one, and they clear every documented variable first so that the caller's
 * shell cannot change the result.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace api::config {
namespace {

// The keywords that `conninfo` sets, with their values, as the client library reads them.
std::map<std::string, std::string> ParsedByClient(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  EXPECT_NE(options, nullptr) << (error ? error : "");
  PQfreemem(error);
  std::map<std::string, std::string> set;
  for (auto* o = options; o && o->keyword; ++o) {
    // libpq lists every keyword it knows; those the string did not set have a null value and are
    // skipped.
    if (o->val) set[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return set;
}

TEST(BuildConnectDBUrl, QuotesEachSettingAndLeavesOutEmptyOnes) {
  EXPECT_EQ(BuildConnectDBUrl("127.0.0.1", "5432", "app", "imob", "p a's$#=\\"),
            "host='127.0.0.1' port='5432' user='app' dbname='imob' password='p a\\'s$#=\\\\' "
            "sslmode=disable");
  EXPECT_EQ(BuildConnectDBUrl("", "", "", "", ""), "sslmode=disable");
  EXPECT_EQ(BuildConnectDBUrl("db", "", "app", "", ""), "host='db' user='app' sslmode=disable");
}

TEST(BuildConnectDBUrl, ClientReadsEveryValueBackExactly) {
  const char* values[] = {
      "plain",
      "with blank",
      " lead and trail ",
      "it's",
      "''",
      "back\\slash",
      "\\",
      "ends with \\",
      "#hash",
      "$DOLLAR ${X}",
      "a=b",
      "x = y",
      "\"double\"",
      "tab\there",
      "ção",
      "sslmode=require",
      "' host='evil",
  };
  for (const char* value : values) {
    // With "' host='evil", an unescaped quote would end the value and set host a second time.
    // Comparing the whole map catches a changed value as well as an extra keyword.
    const auto set = ParsedByClient(BuildConnectDBUrl(value, "5432", value, value, value));
    const std::map<std::string, std::string> want = {
        {"host", value},   {"port", "5432"},    {"user", value},
        {"dbname", value}, {"password", value}, {"sslmode", "disable"},
    };
    EXPECT_EQ(set, want) << value;
  }
  EXPECT_EQ(ParsedByClient(BuildConnectDBUrl("", "", "", "", "secret")),
            (std::map<std::string, std::string>{{"password", "secret"}, {"sslmode", "disable"}}));
}

std::string MakeTempDir() {
  char pattern[] = "/tmp/config_test.XXXXXX";
  // mkdtemp writes the name it made over the X's, so pattern then holds the path; callers must
  // check for the empty string.
  return ::mkdtemp(pattern) ? pattern : "";
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// `text` as a regular expression that matches it literally.
std::string Literally(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string_view("\\.[](){}*+?|^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Settings of the caller's environment must not decide what these tests see.
void ClearSettings() {
  for (const Documented& setting : DocumentedSettings()) ::unsetenv(setting.name.c_str());
}

// One error line in the console's form, with the folder and the fix for a missing .env.
TEST(LoadDeathTest, EndsTheProcessWithOneErrorLine) {
  ClearSettings();
  const std::string missing = MakeTempDir(), bad = MakeTempDir(), good = MakeTempDir();
  ASSERT_FALSE(missing.empty() || bad.empty() || good.empty());
  // The literal is split because a hex escape takes every hex digit that follows, and the D and B
  // of DB_PASSWORD are hex digits.
  WriteFile(bad + "/.env", "\xef\xbb\xbf" "DB_PASSWORD=hunter2\n");
  WriteFile(good + "/.env", "ADMIN_PORT=admin\n");
  struct Case {
    std::string dir, line;
  };
  const Case cases[] = {
      {missing, "no .env in " + missing + ": copy env.example (deploy/ in the sources, "
                "share/imobiliaria-api/ where the service is installed) to " + missing +
                "/.env and set the database there"},
      {bad, ".env: unexpected character '\\xef' in a setting name (in " + bad + ")"},
      {good, "ADMIN_PORT=\"admin\" is not a port number from 0 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // The statement runs in a child process, so its chdir and exit leave the test alone. The
    // pattern is anchored at both ends: any further stderr output fails the case.
    EXPECT_EXIT(
        {
          if (::chdir(c.dir.c_str()) == 0) Load();
        },
        testing::ExitedWithCode(1), "^" + Literally("[api-debug] [ERROR] " + c.line + "\n") + "$");
  }
  for (const std::string& dir : {missing, bad, good}) std::filesystem::remove_all(dir);
}

TEST(Load, ReadsDotEnvWithTheEnvironmentWinning) {
  ClearSettings();
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  // DB_HOST comes from the environment. DB_USER is set there but empty, which still hides
  // file-user, so the string below has no user. The quoted password keeps its blank, $ and #,
  // while the unquoted DB_NAME loses its comment.
  WriteFile(dir + "/.env",
            "DB_HOST=file-host\nDB_PORT=5433\nDB_USER=file-user\n"
            "DB_NAME=imob # the office\nDB_PASSWORD='p a$s #1'\n");
  ::setenv("DB_HOST", "env-host", 1);
  ::setenv("DB_USER", "", 1);
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);

  const Settings settings = Load();

  ASSERT_EQ(::chdir(previous), 0);
  ::unlink((dir + "/.env").c_str());
  ::rmdir(dir.c_str());
  EXPECT_EQ(ConnectionString(settings),
            "host='env-host' port='5433' dbname='imob' password='p a$s #1' sslmode=disable");
}

}  // namespace
}  // namespace api::config
