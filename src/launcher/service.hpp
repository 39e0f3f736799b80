// The service: every tunnel started, then a wait for a shutdown signal.
#pragma once

namespace ferrulink {

// Ends the process (code 2) when reload-signal, drain-timeout or a
// tunnel's max-connections or idle-timeout holds a value the service
// cannot use.
void CheckServiceKeys();

[[noreturn]] void runDaemon();

}  // namespace ferrulink
