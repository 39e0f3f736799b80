#include "config/model.hpp"
#include "launcher/build.hpp"

namespace ferrulink {
Config gConfig;
std::string gConfigPath;
std::string Tunnel::Name() const { return {}; }
Err Config::ReadConfigFile(const std::string&) { return MakeError("not built yet"); }
std::string Config::String() const { return {}; }
}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_CONFIG)
