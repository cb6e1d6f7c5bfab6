// The command's arguments: none serves; --help and --version print their text and end.
#pragma once

#include <span>
#include <string>

#include "internal/common/error.h"

namespace api::command_line {

enum class Command { kServe, kHelp, kVersion };

// What `args` (the arguments after the program's name) ask for, or which one is not understood.
Result<Command> CommandOf(std::span<char* const> args);

// The text --help prints.
std::string Usage();

}  // namespace api::command_line
