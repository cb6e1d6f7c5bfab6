// Loads a `.env` file of NAME=value settings into the process environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"

namespace api::dotenv {

using Setting = std::pair<std::string, std::string>;

// The settings of a `.env` text in file order, duplicates included, or the first fault found.
// Fault texts never repeat the text's contents.
Result<std::vector<Setting>> ParseDotenv(std::string_view contents);

// Reads the whole file at `path` and, only when it parses, sets each variable that the
// environment does not already hold (even empty); of duplicate names the later line counts.
Status LoadDotenv(const std::string& path);

}  // namespace api::dotenv
