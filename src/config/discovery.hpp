// Finding the configuration file: --config, or the three default places.
#pragma once

#include <string>

#include "console/error.hpp"

namespace ferrulink {

// Reads the configuration into gConfig and sets gConfigPath; every failure
// ends the process with its status message.
void readConfig();

Result<std::string> HomeDir();
Result<std::string> ExecDir();

// argv[0] as the process was started; set by the entry point.
extern std::string gArgv0;

}  // namespace ferrulink
