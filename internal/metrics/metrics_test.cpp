// The registry's text: request counts and latency buckets by route, the added families, and
// their removal.
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace api::metrics {
namespace {

using namespace std::chrono_literals;

// The line feed anchors the end of the line, so a count of 2 is not found in one of 20. The start
// is not anchored.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(Metrics, CountsRequestsByRouteMethodAndStatus) {
  // The counts belong to the whole process, so what other tests observed has to go before exact
  // totals can be expected.
  ResetRequests();
  // The three times land in different buckets: 2 ms counts from 0.005 up, 30 ms from 0.05 up, and
  // 7 s only in 10. That gives 1 at 0.005, 2 at both 0.05 and 5, and 3 at 10; the sum is 0.002 +
  // 0.03 + 7 = 7.032.
  ObserveRequest("/cliente/listar", "GET", 200, 2ms);
  ObserveRequest("/cliente/listar", "GET", 200, 30ms);
  ObserveRequest("/cliente/listar", "GET", 500, 7s);
  // The 503 is counted under its route and also as the one busy answer.
  ObserveRequest("/Login", "POST", 503, 1ms);
  // An empty route and an unlisted method take the shared labels "unmatched" and "other".
  ObserveRequest("", "BREW", 404, 1ms);
  const std::string text = Render();
  for (const std::string line : {
           "# TYPE api_http_requests_total counter",
           R"(api_http_requests_total{route="/cliente/listar",method="GET",status="200"} 2)",
           R"(api_http_requests_total{route="/cliente/listar",method="GET",status="500"} 1)",
           R"(api_http_requests_total{route="/Login",method="POST",status="503"} 1)",
           R"(api_http_requests_total{route="unmatched",method="other",status="404"} 1)",
           "# TYPE api_http_request_duration_seconds histogram",
           R"(api_http_request_duration_seconds_bucket{route="/cliente/listar",le="0.001"} 0)",
           R"(api_http_request_duration_seconds_bucket{route="/cliente/listar",le="0.005"} 1)",
           R"(api_http_request_duration_seconds_bucket{route="/cliente/listar",le="0.05"} 2)",
           R"(api_http_request_duration_seconds_bucket{route="/cliente/listar",le="5"} 2)",
           R"(api_http_request_duration_seconds_bucket{route="/cliente/listar",le="10"} 3)",
           R"(api_http_request_duration_seconds_bucket{route="/cliente/listar",le="+Inf"} 3)",
           R"(api_http_request_duration_seconds_sum{route="/cliente/listar"} 7.032)",
           R"(api_http_request_duration_seconds_count{route="/cliente/listar"} 3)",
           "api_http_busy_answers_total 1",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
}

TEST(Metrics, AddedFamiliesAreReadWhenRenderedAndGoWithTheirRegistration) {
  double value = 1.5;
  {
    // Captured by reference and changed to 2.5 before rendering, so finding 2.5 in the text shows
    // that the value is read then and not when it is added.
    const Registration gauge =
        AddValue("test_level", "A level.", Type::kGauge, [&value] { return value; });
    const Registration labelled = Add(Family{
        "test_events_total", "Events.", Type::kCounter, [] {
          return std::vector<Sample>{{"kind=\"" + LabelValue("a\"b\\c\nd") + "\"", 3}};
        }});
    value = 2.5;
    const std::string text = Render();
    EXPECT_TRUE(Has(text, "# HELP test_level A level.\n# TYPE test_level gauge\ntest_level 2.5"))
        << text;
    EXPECT_TRUE(Has(text, "# TYPE test_events_total counter")) << text;
    // In this raw string the \n is a backslash and the letter n, as LabelValue writes a line feed;
    // a real one would break the sample in two.
    EXPECT_TRUE(Has(text, R"(test_events_total{kind="a\"b\\c\nd"} 3)")) << text;
    EXPECT_LT(text.find("test_level"), text.find("test_events_total")) << "in the order added";
  }
  // Both registrations ended with the block above, so the next rendering must no longer hold the
  // family.
  EXPECT_EQ(Render().find("test_level"), std::string::npos);
}

}  // namespace
}  // namespace api::metrics
