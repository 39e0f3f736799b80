#include "launcher/handoff.hpp"
#include "console/status.hpp"
#include "launcher/build.hpp"
#include "launcher/options.hpp"

namespace ferrulink {
Err DeleteTempFiles(const std::string&) { return {}; }
Launch prepareLaunch() { return {}; }
void startDaemon(const Launch&) { OutputError(true, 4, gOptions.Mono, "Starting the background process is not built yet."); }
}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
