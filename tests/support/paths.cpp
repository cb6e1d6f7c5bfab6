/*
 * Turns four compile-time macros into strings, each built on the first call and kept until exit,
 * so the returned references stay valid.
 */
#include "tests/support/paths.h"

namespace testsupport {

const std::string& ApiBinary() {
  static const std::string path = API_BINARY;
  return path;
}

const std::string& SourceDir() {
  static const std::string path = API_SOURCE_DIR;
  return path;
}

const std::string& BuildDir() {
  static const std::string path = API_BUILD_DIR;
  return path;
}

const std::string& ApiVersion() {
  static const std::string version = API_VERSION;
  return version;
}

}  // namespace testsupport
