/*
 * Builds the header sets once from the policy, then picks one per request by Origin, Host and
 * method. The lists are normalized before they are joined, so duplicates are found whatever their
 * case or outer spaces.
 */
#include "internal/cors/cors.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "internal/common/text.h"
#include "internal/http/header_name.h"

namespace api::cors {
namespace {

// Keeps the first of equal entries and their order: " get", "Post ", "GET" gives "get", "post".
std::vector<std::string> Normalized(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::string value = AsciiLower(Trim(entry, " "));
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  }
  return out;
}

// `spell` restores the case that Normalized removed, entry by entry: "get", "post" with AsciiUpper
// gives "GET,POST".
std::string Joined(const std::vector<std::string>& list, std::string (*spell)(std::string_view)) {
  std::string out;
  for (const std::string& entry : list) out += (out.empty() ? "" : ",") + spell(entry);
  return out;
}

std::string Canonical(std::string_view name) { return http::CanonicalHeaderName(name); }

bool SameOrigin(std::string_view origin, std::string_view host) {
  const auto equals = [&](std::string_view scheme) {
    return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
           origin.ends_with(host);
  };
  return equals("http://") || equals("https://");
}

void Apply(http::Context& c, const HeaderSet& set) {
  for (const auto& [name, value] : set) c.SetHeader(name, value);
}

}  // namespace

HeaderSets BuildHeaderSets(const Policy& policy) {
  HeaderSets sets;
  const std::string methods = Joined(Normalized(policy.allow_methods), AsciiUpper);
  const std::string headers = Joined(Normalized(policy.allow_headers), Canonical);
  const std::string exposed = Joined(Normalized(policy.expose_headers), Canonical);
  if (policy.allow_credentials) {
    sets.normal.emplace_back("Access-Control-Allow-Credentials", "true");
    sets.preflight.emplace_back("Access-Control-Allow-Credentials", "true");
  }
  if (!exposed.empty()) sets.normal.emplace_back("Access-Control-Expose-Headers", exposed);
  if (!methods.empty()) sets.preflight.emplace_back("Access-Control-Allow-Methods", methods);
  if (!headers.empty()) sets.preflight.emplace_back("Access-Control-Allow-Headers", headers);
  sets.normal.emplace_back("Access-Control-Allow-Origin", "*");
  sets.preflight.emplace_back("Access-Control-Allow-Origin", "*");
  return sets;
}

http::Handler New(const Policy& policy) {
  // Copies of the handler share this one constant set, so no request rebuilds it.
  auto sets = std::make_shared<const HeaderSets>(BuildHeaderSets(policy));
  return [sets](http::Context& c) {
    const std::string_view origin = c.Header("Origin");
    if (origin.empty() || SameOrigin(origin, c.Host())) return;
    if (c.Method() == "OPTIONS") {
      Apply(c, sets->preflight);
      c.RespondEmpty(204);
      // Without this the later handlers would still run for a request already answered with 204.
      c.Abort();
      return;
    }
    Apply(c, sets->normal);
  };
}

}  // namespace api::cors
