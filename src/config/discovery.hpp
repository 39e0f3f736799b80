// Finding the configuration file: --config, or the three default places.
#pragma once

#include <string>

#include "base/error.hpp"

namespace ferrulink {

// Reads the configuration into gConfig and sets gConfigPath; every failure
// ends the process with its status message.
void readConfig();

Result<std::string> HomeDir();
Result<std::string> ExecDir();

}  // namespace ferrulink
