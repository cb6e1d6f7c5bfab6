// The API reference: docs/openapi.yaml as one self-contained HTML page, built with the OpenAPI
// tools in tools/openapi and kept in the binary. Empty when the build had no such tools.
#pragma once

#include <string_view>

namespace api::router {

std::string_view ReferencePage();

}  // namespace api::router
