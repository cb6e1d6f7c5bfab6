// The JSON form of console lines.
#include "internal/console/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/common/fatal.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// 2026-03-04T05:06:07.089Z
const std::chrono::system_clock::time_point kWhen =
    std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 5h + 6min + 7s + 89ms;

// Only message and fields reach the JSON line, so the entry's text must not appear in it. The
// fields cover a text, an integer, a double, an array and an empty array. They hold views, so
// errors has to outlive the call.
TEST(JsonLine, StampsLevelMessageAndFieldsOnOneLine) {
  const std::vector<std::string> errors = {"first", "line\nbreak"};
  const LogField fields[] = {
      {"path", std::string_view("/caf\xc3\xa9\n\"x\"\x01")},
      {"status", int64_t{500}},
      {"latency_ms", 1.25},
      {"errors", std::span<const std::string>(errors)},
      {"none", std::span<const std::string>()},
  };
  EXPECT_EQ(JsonLine({Level::kWarning, "ignored as JSON", "a\tb\r\x7f", fields}, kWhen),
            R"({"time":"2026-03-04T05:06:07.089Z","level":"warning","message":"a\tb\r)"
            "\x7f"
            R"(","path":"/café\n\"x\"\u0001","status":500,"latency_ms":1.25,)"
            R"("errors":["first","line\nbreak"],"none":[]})"
            "\n");
}

TEST(JsonLine, LevelsAndTimesBeforeTheEpoch) {
  const std::pair<Level, std::string> levels[] = {
      {Level::kDebug, "debug"}, {Level::kInfo, "info"},   {Level::kWarning, "warning"},
      {Level::kError, "error"}, {Level::kFatal, "fatal"},
  };
  for (const auto& [level, name] : levels) {
    EXPECT_EQ(
        JsonLine({level, {}, "m"}, std::chrono::system_clock::time_point()),
        R"({"time":"1970-01-01T00:00:00.000Z","level":")" + name + R"(","message":"m"})" + "\n");
  }
  // One millisecond before the epoch must round down to second 59 with 999 ms; rounding toward
  // zero would leave second 0 with -1 ms.
  EXPECT_EQ(JsonLine({Level::kInfo, {}, "m"}, std::chrono::system_clock::time_point(-1ms)),
            R"({"time":"1969-12-31T23:59:59.999Z","level":"info","message":"m"})"
            "\n");
}

TEST(JsonLine, BytesThatAreNotUtf8StillMakeJson) {
  EXPECT_EQ(JsonLine({Level::kInfo, {}, "a\xff\xc3"}, kWhen),
            R"({"time":"2026-03-04T05:06:07.089Z","level":"info","message":"a\ufffd\ufffd"})"
            "\n");
}

// The last line of a process that fails an internal check takes the log format too.
TEST(JsonLineDeathTest, FatalLinesTakeTheFormat) {
  SetLogFormat(LogFormat::kText);
  EXPECT_DEATH(DieWith("check failed: x"), "^\\[api\\] \\[FATAL\\] check failed: x\n$");
  SetLogFormat(LogFormat::kJson);
  // The time is matched by its characters only, since DieWith takes no time to stamp.
  EXPECT_DEATH(
      DieWith("check failed: x"),
      "^\\{\"time\":\"[-0-9T:.]+Z\",\"level\":\"fatal\",\"message\":\"check failed: x\"\\}\n$");
  // The format is process-wide, so it is put back for tests that run later.
  SetLogFormat(LogFormat::kText);
}

}  // namespace
}  // namespace api
