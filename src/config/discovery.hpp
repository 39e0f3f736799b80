// Finding the configuration file: --config, or the three default places.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/model.hpp"

namespace ferrulink {

// Reads the configuration into gConfig and sets gConfigPath; every failure
// ends the process with its status message. The keys that no field takes
// go to unused, when given (the check reports them).
void readConfig(std::vector<UnusedKey>* unused = nullptr);

Result<std::string> HomeDir();
Result<std::string> ExecDir();

}  // namespace ferrulink
