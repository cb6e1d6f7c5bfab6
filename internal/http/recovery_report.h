// The report the panic recovery writes to standard error for a fault that escaped a chain.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace api::http {

// Lines "file:line (0xADDRESS)" then "\tfunction: source line" ("???" when the source is not
// at hand), one pair per frame of the calling thread's stack, starting with the caller's frame.
// The frames are named on one listing thread for the whole process, at most five listings a
// second; past that, or while four wait, a one-line note stands in for the listing.
std::string StackListing();

// "\n\n" ESC[31m "2006/01/02 15:04:05 [Recovery] 2006/01/02 - 15:04:05 panic recovered:\n",
// the request head (when not empty), the fault, the stack listing, then ESC[0m and a line feed.
std::string RecoveryReport(std::time_t now, std::string_view request_head, std::string_view fault,
                           std::string_view stack);

}  // namespace api::http
