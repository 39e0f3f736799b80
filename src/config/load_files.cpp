#include "config/load_files.hpp"
#include "console/status.hpp"
#include "launcher/build.hpp"
#include "launcher/options.hpp"

namespace ferrulink {
void loadFiles() { OutputError(true, 2, gOptions.Mono, "Loading certificate files is not built yet."); }
}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_CONFIG)
