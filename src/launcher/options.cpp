#include "launcher/options.hpp"
#include "launcher/build.hpp"

namespace ferrulink {
Options gOptions;
ParseOutcome ParseOptions(const std::string&, const std::vector<std::string>&) { return {}; }
}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
