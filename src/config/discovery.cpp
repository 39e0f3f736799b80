#include "config/discovery.hpp"
#include "console/status.hpp"
#include "launcher/build.hpp"
#include "launcher/options.hpp"

namespace ferrulink {
std::string gArgv0;
void readConfig() { OutputError(true, 3, gOptions.Mono, "Reading the configuration is not built yet."); }
}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_CONFIG)
