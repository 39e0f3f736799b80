// Certificate reload: a tunnel's TLS contexts built again from the files
// it started with, for the connections accepted afterwards. A connection
// takes its tunnel's current context once, when it is accepted, and keeps
// it; nothing on the data path looks at the swap.
#pragma once

#include "tunnel/context.hpp"

namespace ferrulink {

// Called before StartTunnels when the configuration asks for reloads;
// without it no tunnel is registered and CurrentContext returns its
// argument.
void EnableReload();

// Registers a tunnel whose listener is open (its context then lives as
// long as the process) and sets t.live.
void RegisterForReload(TunnelContext& t);

// The context a newly accepted connection of t's tunnel uses.
TunnelRef CurrentContext(const TunnelRef& t);

// Reads every registered tunnel's certificate, key and CA files again and
// swaps in new contexts. A tunnel with a file that fails keeps its
// contexts, with one warning naming the tunnel and the file; one success
// line counts the tunnels renewed. Runs on one thread at a time.
void ReloadTunnels(bool mono);

}  // namespace ferrulink
