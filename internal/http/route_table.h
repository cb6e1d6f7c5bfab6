// Routes by exact method and path pattern. Literal segments compare byte for byte; a ":name"
// segment matches one non-empty segment. Built before serving, read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"

namespace api::http {

using PathParams = std::vector<std::pair<std::string, std::string>>;

class RouteTable {
 public:
  struct Match {
    size_t route = 0;  // the index given to Add
    PathParams params;
  };

  // Fails when the pattern does not start with "/" or the method already has it.
  Status Add(std::string_view method, std::string_view pattern, size_t route);
  std::optional<Match> Find(std::string_view method, std::string_view path) const;

  // The path that differs from `path` only by a trailing "/" (removed, or added when missing),
  // when the method has a route for it.
  std::optional<std::string> TrailingSlashAlternative(std::string_view method,
                                                      std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    size_t index = 0;
  };
  std::vector<Route> routes_;
};

}  // namespace api::http
