// The trailing-slash redirect: where it points and the answer that carries it.
#pragma once

#include <string>
#include <string_view>

namespace api::http {

struct RedirectRequest {
  std::string_view method;
  std::string_view path;              // percent-decoded
  std::string_view forwarded_prefix;  // "X-Forwarded-Prefix", empty when absent
  bool has_query = false;
  std::string_view raw_query;
};

struct Redirect {
  int status = 0;        // 301 for GET, 307 otherwise
  std::string new_path;  // decoded
  std::string target;    // the new path escaped, plus the query
  std::string location;  // the target with its path lexically cleaned: what is sent
  std::string sent_path;  // new_path cleaned as the location's path is
  std::string body;      // GET only: an HTML link to the location
};

// The path with its trailing "/" removed, or one added when it has none, behind the cleaned
// and filtered X-Forwarded-Prefix when that is given.
Redirect TrailingSlashRedirect(const RedirectRequest& request);

}  // namespace api::http
