// The process's own figures: memory, CPU time, descriptors, start time (from /proc/self).
#pragma once

#include <vector>

#include "internal/metrics/metrics.h"

namespace api::metrics {

// Adds process_resident_memory_bytes, process_virtual_memory_bytes, process_cpu_seconds_total,
// process_open_fds, process_max_fds and process_start_time_seconds.
std::vector<Registration> AddProcessFamilies();

}  // namespace api::metrics
