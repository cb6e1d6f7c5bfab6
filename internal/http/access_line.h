// The access line the request logger writes for every request that ran a chain.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace api::http {

struct AccessEntry {
  std::time_t end_time = 0;  // when the chain ended; shown in local time
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view client_address;
  std::string_view method;
  std::string_view path;       // percent-decoded
  std::string_view raw_query;  // shown after "?" when not empty
  const std::vector<std::string>* errors = nullptr;
  bool colored = false;
  std::string_view request_id;
  bool request_id_in_text = false;  // ACCESS_LOG_REQUEST_ID
  size_t bytes_sent = 0;
  std::string_view subject;  // who a bearer token named; empty when none was taken
};

// "[api] 2006/01/02 - 15:04:05 | 200 |   1.234567ms |       127.0.0.1 | GET     \"/x\"\n"
// followed by one "Error #NN: text\n" per error. With request_id_in_text (and an id), the first
// line ends in " | id=<request id>"; with a subject, then in " | sub=<quoted subject>".
std::string FormatAccessLine(const AccessEntry& entry);

// The access line on standard output: FormatAccessLine's, or as JSON (level info) the members
// method, path, query (when there is one), status, latency_ms, client, request_id, bytes_sent
// subject (when there is one) and errors (when there are any), whatever request_id_in_text says.
void LogAccessLine(const AccessEntry& entry);

// "2006/01/02 - 15:04:05" in local time.
std::string FormatLogTime(std::time_t t);

// Whether access lines are coloured: standard output is a terminal and TERM is not "dumb".
bool ColorOutput();

std::string_view StatusColor(int status);
std::string_view MethodColor(std::string_view method);

}  // namespace api::http
