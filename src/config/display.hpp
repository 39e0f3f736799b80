// The --showcfg display of the configuration file.
#pragma once

namespace ferrulink {

void showConfig();

}  // namespace ferrulink
