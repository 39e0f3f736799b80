// Readiness for a service manager (systemd's notify protocol).
#pragma once

namespace ferrulink {

// Sends "READY=1" to the datagram socket named by NOTIFY_SOCKET, if any.
// Safe from any thread; failures are ignored, as the protocol asks.
void NotifyReady();

}  // namespace ferrulink
