#include "launcher/usage.hpp"
#include "console/status.hpp"
#include "launcher/build.hpp"
#include "launcher/options.hpp"

namespace ferrulink {
void showVersion() {
  std::string n = std::to_string(BuildNumber());
  if (gOptions.Mono) {
    WriteOut("\nFerruLink (version " + std::string(kVersion) + ", build " + n + ")\n");
  } else {
    WriteOut("\n\033[38;5;13;1mFerruLink \033[0m(version \033[38;5;27m" + std::string(kVersion) +
             "\033[0m, build \033[38;5;33m" + n + "\033[0m)\n");
  }
}
void showUsage() { OutputError(true, 1, gOptions.Mono, "The usage screen is not built yet."); }
}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_USAGE)
