/*
 * Turns the arguments after the program's name into one command or an error text, and holds the
 * help text. Nothing is printed and the process is not ended here; the caller does both.
 */
#include "cmd/api/command_line.h"

#include <string_view>

#include <fmt/format.h>

namespace api::command_line {

Result<Command> CommandOf(std::span<char* const> args) {
  if (args.empty()) return Command::kServe;
  const std::string_view first = args[0];
  // Checked before the first argument is looked at, so "--help extra" fails and names "extra".
  if (args.size() > 1) return Fail(fmt::format("unexpected argument \"{}\"", args[1]));
  if (first == "--help" || first == "-h") return Command::kHelp;
  if (first == "--version") return Command::kVersion;
  return Fail(fmt::format("unknown argument \"{}\"", first));
}

std::string Usage() {
  return "Usage: imobiliaria-api [--help | --version]\n"
         "\n"
         "Serves the office's HTTP API until SIGTERM or SIGINT. The settings are read from .env\n"
         "in the working directory and from the environment, which wins over the file; every\n"
         "setting, with its default, is in docs/OPERATING.md.\n"
         "\n"
         "  --help, -h  print this text and exit\n"
         "  --version   print the version and exit\n";
}

}  // namespace api::command_line
