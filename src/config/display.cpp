#include "config/display.hpp"
#include "console/status.hpp"
#include "launcher/build.hpp"
#include "launcher/options.hpp"

namespace ferrulink {
void showConfig() { OutputError(true, 3, gOptions.Mono, "The configuration display is not built yet."); }
}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_CONFIG)
