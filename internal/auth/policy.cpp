/*
 * Turns the policy text into a map from "METHOD /pattern" to a rule, plus one fallback for routes
 * the map lacks. Parse splits the text at ";" and RuleOf splits the roles at ","; the first fault
 * ends the parse, so no partial policy is returned.
 */
#include "internal/auth/policy.h"

#include <algorithm>

#include "internal/common/text.h"

namespace api::auth {
namespace {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  // What follows the last separator is a part too, so an empty text gives one empty part, not
  // none.
  while (true) {
    const size_t at = text.find(separator);
    parts.push_back(Trim(text.substr(0, at), " \t"));
    if (at == std::string_view::npos) return parts;
    text = text.substr(at + 1);
  }
}

Result<Rule> RuleOf(std::string_view roles, std::string_view entry) {
  Rule rule;
  for (std::string_view role : Split(roles, ',')) {
    if (role == "public") {
      rule.open = true;
    } else if (role == kEmployee || role == kClient) {
      rule.roles.emplace_back(role);
    } else {
      return Fail("unknown role \"" + std::string(role) + "\" in \"" + std::string(entry) + "\"");
    }
  }
  return rule;
}

}  // namespace

bool Rule::Allows(std::string_view role) const {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

Result<Policy> Policy::Parse(std::string_view text) {
  Policy policy;
  bool fallback_named = false;
  for (std::string_view entry : Split(text, ';')) {
    if (entry.empty()) continue;
    // The last "=" divides the entry, so "GET /a=b=cliente" names the route "GET /a=b".
    const size_t equals = entry.rfind('=');
    if (equals == std::string_view::npos) {
      return Fail("\"" + std::string(entry) + "\" has no \"=\"");
    }
    std::string route(Trim(entry.substr(0, equals), " \t"));
    auto rule = RuleOf(entry.substr(equals + 1), entry);
    if (!rule) return std::unexpected(rule.error());
    if (route == "*") {
      if (fallback_named) return Fail("\"*\" is named twice");
      fallback_named = true;
      policy.fallback_ = std::move(*rule);
    } else if (!policy.rules_.emplace(std::move(route), std::move(*rule)).second) {
      // The name is cut from the entry again because route was handed over as movable in the call
      // above.
      return Fail("\"" + std::string(entry.substr(0, equals)) + "\" is named twice");
    }
  }
  return policy;
}

const Rule& Policy::For(std::string_view method, std::string_view route) const {
  // Parse trims only the ends of a route, so an entry matches only with a single space between
  // method and pattern.
  const std::string key = std::string(method) + " " + std::string(route);
  const auto found = rules_.find(key);
  return found == rules_.end() ? fallback_ : found->second;
}

}  // namespace api::auth
