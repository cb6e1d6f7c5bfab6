// Where the tests find this build's service binary, the checkout's files and the project's
// version. Only paths.cpp is compiled with them, so that every other test file compiles the same
// in any checkout and a compiler cache shared by checkouts serves it.
#pragma once

#include <string>

namespace testsupport {

const std::string& ApiBinary();   // the service's binary in this build
const std::string& SourceDir();   // the checkout's root
const std::string& BuildDir();    // this build's folder
const std::string& ApiVersion();  // the project's version, as --version prints it

}  // namespace testsupport
