/*
 * Wraps the rest of the chain twice: RequestLogger measures it, and Recovery turns an escaping
 * fault into a report, a 500 and an abort. Both leave their findings on the RequestContext, as an
 * access note and a noted fault.
 */
#include "internal/http/middleware.h"

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "internal/console/console.h"
#include "internal/console/mode.h"
#include "internal/http/recovery_report.h"
#include "internal/http/request_context.h"

namespace api::http {
namespace {

// The stack is listed here, inside the catch block, after the fault's owner unwound its frames.
void ReportFault(Context& c, std::string_view fault) {
  auto& context = static_cast<RequestContext&>(c);
  const auto& request = context.request();
  context.NoteFault(std::string(fault));
  const std::string head = IsDebugMode() ? request.Head() : std::string();
  const std::string stack = StackListing();
  if (!JsonLogs()) {
    LogStderr({Level::kError, RecoveryReport(std::time(nullptr), head, fault, stack), {}});
  } else {
    const std::string message = "panic recovered: " + std::string(fault);
    std::vector<LogField> fields = {
        {"method", request.method},
        {"path", request.path},
        {"request_id", request.id},
        {"stack", stack},
    };
    if (!head.empty()) fields.push_back({"request", head});
    LogStderr({Level::kError, {}, message, fields});
  }
  // An answer already written stays as it is, and only an unanswered request gets the 500.
  if (!c.Written()) c.RespondEmpty(500);
  c.Abort();
}

}  // namespace

Task<void> RequestLogger(Context& c) {
  const auto start = std::chrono::steady_clock::now();
  co_await c.NextAsync();
  // A fault leaving the co_await would skip the note, so Recovery has to sit further down the
  // chain.
  AccessNote& note = static_cast<RequestContext&>(c).access();
  note.latency = std::chrono::steady_clock::now() - start;
  note.end_time = std::time(nullptr);
  note.recorded = true;
}

Task<void> Recovery(Context& c) {
  try {
    co_await c.NextAsync();
  } catch (const std::exception& e) {
    // co_await is not allowed in a handler, so the report is a plain call.
    ReportFault(c, e.what());
  } catch (...) {
    ReportFault(c, "a fault that is not a std::exception");
  }
}

}  // namespace api::http
