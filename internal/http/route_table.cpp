#include "internal/http/route_table.h"

namespace api::http {
namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool IsParam(std::string_view segment) { return segment.size() > 1 && segment.front() == ':'; }

}  // namespace

Status RouteTable::Add(std::string_view method, std::string_view pattern, size_t route) {
  if (!pattern.starts_with('/'))
    return Fail("the path \"" + std::string(pattern) + "\" must begin with \"/\"");
  for (const Route& r : routes_) {
    if (r.method == method && r.pattern == pattern) {
      return Fail(std::string(method) + " " + std::string(pattern) + " is registered twice");
    }
  }
  Route r{std::string(method), std::string(pattern), {}, route};
  for (std::string_view s : Segments(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
  return Ok();
}

std::optional<RouteTable::Match> RouteTable::Find(std::string_view method,
                                                  std::string_view path) const {
  if (!path.starts_with('/')) return std::nullopt;
  const std::vector<std::string_view> segments = Segments(path);
  for (const Route& r : routes_) {
    if (r.method != method || r.segments.size() != segments.size()) continue;
    Match match{r.index, {}};
    bool matched = true;
    for (size_t i = 0; i < segments.size() && matched; ++i) {
      const std::string& pattern = r.segments[i];
      if (IsParam(pattern)) {
        matched = !segments[i].empty();
        match.params.emplace_back(pattern.substr(1), segments[i]);
      } else {
        matched = pattern == segments[i];
      }
    }
    if (matched) return match;
  }
  return std::nullopt;
}

std::optional<std::string> RouteTable::TrailingSlashAlternative(std::string_view method,
                                                                std::string_view path) const {
  std::string other(path);
  if (other.ends_with('/')) {
    other.pop_back();
  } else {
    other += '/';
  }
  if (Find(method, other)) return other;
  return std::nullopt;
}

}  // namespace api::http
