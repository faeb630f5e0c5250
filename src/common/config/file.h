// Configuration from a YAML file found on a list of search directories.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/config/config.h"

namespace kiv::config {

// Where the working-directory line goes; standard output when empty.
using LinePrinter = std::function<void(std::string_view)>;

// Builds a configuration from fileName: the name is the base name up to its last ".", the type the
// extension; the search directories are ".", the directory part of fileName, APP_HOME and the working
// directory (printed as "<wd> <err or <nil>>\n" before it is added). A base name without "." is an error.
Result<Configuration> LoadFileConfig(const std::string& fileName, const LinePrinter& print = {});

// LoadFileConfig for start-up: on failure prints the error text to standard error and ends the process
// with status 1.
Configuration NewFileConfig(const std::string& fileName);

}  // namespace kiv::config
