// Socket activation: the listening sockets a service manager passes to the
// process it starts (LISTEN_PID, LISTEN_FDS; the descriptors from 3 on).
#pragma once

#include <vector>

namespace ferrulink {

// The passed descriptors that are listening TCP sockets, made close-on-exec;
// empty when nothing was passed to this process. The variables are removed
// so that no program this one starts takes them for its own.
std::vector<int> TakeActivatedSockets();

}  // namespace ferrulink
