// The process's limit on open descriptors: every connection holds one.
#pragma once

namespace api::http {

// Raises the soft limit to the hard limit; leaves it as it is when that cannot be done.
void RaiseDescriptorLimit();

}  // namespace api::http
