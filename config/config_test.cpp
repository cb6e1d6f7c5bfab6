#include "config/config.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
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
  return ::mkdtemp(pattern) ? pattern : "";
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

TEST(LoadDeathTest, EndsTheProcessWithOneFatalLine) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string badDir = MakeTempDir();
  ASSERT_FALSE(badDir.empty());
  WriteFile(badDir + "/.env",
            "\xef\xbb\xbf"
            "DB_PASSWORD=hunter2\n");
  ::setenv("DB_HOST", "h", 1);

  constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(
      {
        if (::chdir(dir.c_str()) == 0) Load();
      },
      testing::ExitedWithCode(1),
      std::string(kStamp) + "open \\.env: no such file or directory\n$");
  EXPECT_EXIT(
      {
        if (::chdir(badDir.c_str()) == 0) Load();
      },
      testing::ExitedWithCode(1),
      std::string(kStamp) + "\\.env: unexpected character '\\\\xef' in a setting name\n$");

  ::unlink((badDir + "/.env").c_str());
  ::rmdir(badDir.c_str());
  ::rmdir(dir.c_str());
}

// Settings of the caller's environment must not decide what these tests see.
void ClearSettings() {
  for (const Documented& setting : DocumentedSettings()) ::unsetenv(setting.name.c_str());
}

TEST(Load, ReadsDotEnvWithTheEnvironmentWinning) {
  ClearSettings();
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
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
