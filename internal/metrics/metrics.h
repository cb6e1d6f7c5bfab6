// What the service counts for its operators, rendered in the Prometheus text format for the
// admin listener's /metrics. The engine reports each answered request; other parts add gauges
// and counters that are read when the metrics are rendered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace api::metrics {

// One answered request, when its access line is written: the route pattern that matched
// ("/imovel/buscar/:id"; empty when none did), the method, the status and the time taken.
void ObserveRequest(std::string_view route, std::string_view method, int status,
                    std::chrono::nanoseconds took);

// Requests between their head and their access line.
void RequestStarted();
void RequestFinished();

enum class Type { kGauge, kCounter };

// One sample of a family: its labels as written inside the braces (`pool="db"`; empty for
// none) and its value.
struct Sample {
  std::string labels;
  double value = 0;
};

// A family whose samples are read when the metrics are rendered. Removed again when the
// returned registration is destroyed.
struct Family {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::function<std::vector<Sample>()> read;
};
using Registration = std::shared_ptr<void>;
[[nodiscard]] Registration Add(Family family);

// A family of one unlabelled sample.
[[nodiscard]] Registration AddValue(std::string name, std::string help, Type type,
                                    std::function<double()> read);

// Every family in the Prometheus text format (version 0.0.4), requests first, then the added
// families in the order they were added.
std::string Render();

// `value` with backslash, quotation mark and line feed escaped, for a label value.
std::string LabelValue(std::string_view value);

// Forgets the request counts; for tests.
void ResetRequests();

}  // namespace api::metrics
