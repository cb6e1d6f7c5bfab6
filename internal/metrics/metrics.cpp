/*
 * Counts answered requests and renders them, together with figures other parts register, as one
 * metrics text. Two process-wide registries hold the state, each behind its own mutex: the request
 * maps that ObserveRequest fills, and the added families, whose callbacks are called only while
 * rendering. Render takes the two locks one after the other and never holds both. The in-flight
 * figure is an atomic outside both locks. Labels are escaped before they are stored, so rendering
 * prints them as they are.
 */
#include "internal/metrics/metrics.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

namespace api::metrics {
namespace {

// Upper bounds of the latency buckets, in seconds.
constexpr std::array<double, 12> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,   1,    2.5,   5,    10};

struct Latency {
  std::array<uint64_t, kBuckets.size()> buckets{};  // counts at or below each bound
  uint64_t count = 0;
  double sum = 0;
};

struct Requests {
  std::mutex mu;
  // route, method, status; found by views of them (std::less<>), so that counting a request
  // makes no copy of its labels once they have been seen
  std::map<std::tuple<std::string, std::string, int>, uint64_t, std::less<>> by_route;
  std::map<std::string, Latency, std::less<>> latency;  // by route
  uint64_t busy = 0;                                                        // answered 503
};

// Built on first use, which C++ makes thread-safe, so no order of static initialisation has to be
// kept between source files.
Requests& TheRequests() {
  static Requests requests;
  return requests;
}

// Atomic, so that a request's start and finish need no lock.
std::atomic<int64_t> in_flight{0};

struct Families {
  std::mutex mu;
  uint64_t next_id = 0;
  std::map<uint64_t, Family> by_id;  // ids grow, so this is the order of adding
};

Families& TheFamilies() {
  static Families families;
  return families;
}

// Methods outside this list share one label value, so a client cannot add series at will.
std::string_view MethodLabel(std::string_view method) {
  // The match is case-sensitive: "get" becomes "other". What is returned views a literal, not the
  // caller's text.
  for (std::string_view known : {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"}) {
    if (method == known) return known;
  }
  return "other";
}

// The label of a route pattern; `escaped` holds it when it differs from the pattern.
std::string_view RouteLabel(std::string_view route, std::string& escaped) {
  if (route.empty()) return "unmatched";
  // The usual route has nothing to escape and is returned without an allocation. Otherwise the
  // result views `escaped`, which must therefore outlive it.
  if (route.find_first_of("\\\"\n") == std::string_view::npos) return route;
  escaped = LabelValue(route);
  return escaped;
}

// Finds the entry by views and builds owning strings only for a key not seen before. The reference
// stays good while other entries are added, as std::map does not move its nodes. The caller holds
// the map's mutex.
template <class Map, class Key>
typename Map::mapped_type& Entry(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(key, typename Map::mapped_type{}).first;
  return it->second;
}

std::string Number(double value) {
  // Infinities and NaN are spelled as the text format wants them; fmt would write "inf" and "nan".
  // Other values get the shortest text that reads back the same, so 10.0 is written "10".
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  return fmt::format("{}", value);
}

void Header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void RenderRequests(std::string& out) {
  Requests& r = TheRequests();
  std::lock_guard lock(r.mu);
  Header(out, "api_http_requests_total",
         "Answered requests (those with an access line) by route pattern, method and status.",
         "counter");
  for (const auto& [key, count] : r.by_route) {
    const auto& [route, method, status] = key;
    out += fmt::format("api_http_requests_total{{route=\"{}\",method=\"{}\",status=\"{}\"}} {}\n",
                       route, method, status, count);
  }
  Header(out, "api_http_request_duration_seconds",
         "Time from a request's head to its answer, by route pattern.", "histogram");
  for (const auto& [route, l] : r.latency) {
    // ObserveRequest already stored running totals, so nothing is added up here.
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      out += fmt::format("api_http_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n",
                         route, Number(kBuckets[i]), l.buckets[i]);
    }
    // The +Inf bucket has to equal the count. A request of 20 s shows in no bucket but this one.
    out += fmt::format("api_http_request_duration_seconds_bucket{{route=\"{}\",le=\"+Inf\"}} {}\n",
                       route, l.count);
    out += fmt::format("api_http_request_duration_seconds_sum{{route=\"{}\"}} {}\n", route,
                       Number(l.sum));
    out += fmt::format("api_http_request_duration_seconds_count{{route=\"{}\"}} {}\n", route,
                       l.count);
  }
  Header(out, "api_http_busy_answers_total",
         "Requests answered 503: the server was busy.", "counter");
  out += fmt::format("api_http_busy_answers_total {}\n", r.busy);
  Header(out, "api_http_requests_in_flight",
         "Requests read and not yet answered.", "gauge");
  out += fmt::format("api_http_requests_in_flight {}\n", in_flight.load());
}

}  // namespace

void ObserveRequest(std::string_view route, std::string_view method, int status,
                    std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::string escaped;
  // `escaped` is declared in this function because the label may point into it until both maps are
  // updated.
  const std::string_view route_label = RouteLabel(route, escaped);
  Requests& r = TheRequests();
  // One lock covers both maps and the busy count, so a rendering never sees a request in one but
  // not in the other.
  std::lock_guard lock(r.mu);
  ++Entry(r.by_route, std::tuple<std::string_view, std::string_view, int>(
                          route_label, MethodLabel(method), status));
  Latency& l = Entry(r.latency, route_label);
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++l.buckets[i];
  }
  ++l.count;
  l.sum += seconds;
  if (status == 503) ++r.busy;
}

// Each start needs exactly one finish, or the gauge drifts for the rest of the process.
void RequestStarted() { ++in_flight; }
void RequestFinished() { --in_flight; }

Registration Add(Family family) {
  Families& f = TheFamilies();
  std::lock_guard lock(f.mu);
  const uint64_t id = f.next_id++;
  f.by_id.emplace(id, std::move(family));
  // The pointer is null, but shared_ptr still runs the deleter when the last copy goes. The
  // deleter takes the mutex that Render holds while it reads, so once it returns `read` is not
  // called again, and what `read` refers to may go.
  return Registration(nullptr, [id](void*) {
    Families& families = TheFamilies();
    std::lock_guard unregister(families.mu);
    families.by_id.erase(id);
  });
}

Registration AddValue(std::string name, std::string help, Type type,
                      std::function<double()> read) {
  return Add(Family{std::move(name), std::move(help), type,
                    [read = std::move(read)] { return std::vector<Sample>{{"", read()}}; }});
}

std::string Render() {
  std::string out;
  RenderRequests(out);
  Families& f = TheFamilies();
  // Held while the callbacks run, so a family's `read` must not add a family or release a
  // registration: the mutex is not recursive.
  std::lock_guard lock(f.mu);
  for (const auto& [id, family] : f.by_id) {
    Header(out, family.name, family.help, family.type == Type::kCounter ? "counter" : "gauge");
    for (const Sample& sample : family.read()) {
      // Doubled braces are literal ones to fmt: name, labels and value come out as name{labels}
      // value.
      out += sample.labels.empty()
                 ? fmt::format("{} {}\n", family.name, Number(sample.value))
                 : fmt::format("{}{{{}}} {}\n", family.name, sample.labels, Number(sample.value));
    }
  }
  return out;
}

std::string LabelValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The in-flight gauge and the added families are left as they are.
void ResetRequests() {
  Requests& r = TheRequests();
  std::lock_guard lock(r.mu);
  r.by_route.clear();
  r.latency.clear();
  r.busy = 0;
}

}  // namespace api::metrics
