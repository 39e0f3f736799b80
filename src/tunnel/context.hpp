// What every task of one tunnel reads: the tunnel record, its label, its
// TLS contexts and the colour choice for its messages. Built once when the
// tunnel starts, then shared read-only by its accept loop and connections.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/model.hpp"
#include "tunnel/proxy_conn.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_settings.hpp"

namespace ferrulink {

struct ReloadSlot;
class ConnLimit;

// A reload copies every field but the TLS contexts, which it builds again
// (rebuild in reload.cpp): a field added here is copied there too.
struct TunnelContext {
  Tunnel tunnel;
  std::string label;                // Tunnel::Name(), made once
  std::string backend;              // the connect side's HOST:PORT, made once
  size_t index = 0;                 // its place in the configuration (for the metrics)
  bool mono = false;                // messages without colour
  SslCtxPtr server;                 // set when the listen side has certificate entries
  std::optional<ClientTls> client;  // set when the connect side uses TLS
  ReloadSlot* live = nullptr;       // set when a reload may replace this context
  ProxySettings proxy;              // the PROXY protocol read and sent, if any
  ConnLimit* limit = nullptr;       // set when the listen side has max-connections
};

using TunnelRef = std::shared_ptr<const TunnelContext>;

}  // namespace ferrulink
