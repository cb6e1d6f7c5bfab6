// The cross-origin middleware: lets pages of every other origin call the service and answers
// their preflight requests itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/http/chain.h"

namespace api::cors {

// Every origin is allowed; the lists name what the answers advertise.
struct Policy {
  bool allow_credentials = false;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
};

using HeaderSet = std::vector<std::pair<std::string, std::string>>;

struct HeaderSets {
  HeaderSet normal;     // for cross-origin requests other than preflights
  HeaderSet preflight;  // for OPTIONS requests from another origin
};

// Each list trimmed, lower-cased and rid of later duplicates; methods upper-cased, header
// names in canonical form; joined with ",".
HeaderSets BuildHeaderSets(const Policy& policy);

// No or empty Origin, or an Origin of "http://" / "https://" + Host: passes unchanged. OPTIONS
// from another origin: the preflight set and 204, and the chain ends. Any other request from
// another origin: the normal set, then the rest of the chain.
http::Handler New(const Policy& policy);

}  // namespace api::cors
