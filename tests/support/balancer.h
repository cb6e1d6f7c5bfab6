// HAProxy in front of instances of the service, as production runs it: round robin, health
// checks every 100 ms, and a refused or emptily answered request sent to another instance (the
// service reads nothing before it closes such a connection, so nothing ran).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/api_process.h"

namespace testsupport {

// Listens on 127.0.0.1:`port`, its configuration written into `dir`.
std::unique_ptr<ApiProcess> StartBalancer(const std::string& dir, int port,
                                          const std::vector<int>& instances);

}  // namespace testsupport
