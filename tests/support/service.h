// The service running against the test binary's throw-away PostgreSQL cluster, started once per
// test binary, with the tables emptied before each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/api_process.h"
#include "tests/support/pg_cluster.h"

namespace testsupport {

// Float values PostgreSQL keeps and JSON cannot carry, each with the JSON writer's failure text.
struct UnwritableFloat {
  const char* value;
  const char* message;
};
inline constexpr UnwritableFloat kUnwritableFloats[] = {
    {"NaN", "json: cannot write NaN"},
    {"Infinity", "json: cannot write +Inf"},
    {"-Infinity", "json: cannot write -Inf"},
};

// Runs the service in release mode against the test binary's cluster; `extra` settings come
// after these and so win over them.
ProcessOptions ServiceOptions(const Env& extra = {});

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static PgCluster& db() { return PgCluster::Shared(); }
  static ApiProcess& api() { return *api_; }

  // One request on a fresh connection; fails the test when no answer arrives.
  static Response Call(std::string_view method, std::string_view target,
                       std::string_view body = "", const Headers& headers = {});
  static Response Post(std::string_view target, std::string_view body) {
    return Call("POST", target, body);
  }
  static Response Get(std::string_view target) { return Call("GET", target); }
  static std::string Count(std::string_view table);

 private:
  static std::unique_ptr<ApiProcess> api_;
};

}  // namespace testsupport
