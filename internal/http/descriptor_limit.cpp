/*
 * Reads RLIMIT_NOFILE and writes it back with the soft value at the hard one, which needs no
 * privilege.
 */
#include "internal/http/descriptor_limit.h"

#include <sys/resource.h>

namespace api::http {

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace api::http
