#include "launcher/service.hpp"
#include "console/status.hpp"
#include "launcher/build.hpp"
#include "launcher/options.hpp"

namespace ferrulink {
void runDaemon() { OutputError(true, 4, gOptions.Mono, "The service is not built yet."); ExitProcess(4); }
}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
