// The service: every tunnel started, then a wait for a shutdown signal.
#pragma once

namespace ferrulink {

[[noreturn]] void runDaemon();

}  // namespace ferrulink
