// The version line and the usage screen.
#pragma once

#include <string>

namespace ferrulink {

void showVersion();
void showUsage();
// The usage screen's bytes, for the executable's directory when it is known.
std::string UsageText(const std::string& execDir, bool execDirKnown);

}  // namespace ferrulink
