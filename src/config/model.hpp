// The configuration model: plain records, read-only once the service starts.
// The code that reads, checks and writes them lives elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ferrulink {

// A list may be absent (JSON null) or empty; both hold no entries.
template <class T>
using List = std::optional<std::vector<T>>;

template <class T>
size_t Count(const List<T>& list) {
  return list ? list->size() : 0;
}

// A key beyond the first set is a std::optional: absent unless the file
// sets it, written by the encoder and shown by the display only then; JSON
// null unsets it. A list of them is an OptionalList, since an absent List
// is written (as null).
template <class T>
struct OptionalList : std::optional<std::vector<T>> {
  using std::optional<std::vector<T>>::optional;
  using std::optional<std::vector<T>>::operator=;
};

// The records name their fields as the configuration's own documents do,
// in upper camel case (the naming check leaves them alone).
// NOLINTBEGIN(readability-identifier-naming)
struct CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string CertPem;     // "cert_pem"
  std::string KeyPem;      // "key_pem"
  std::string Passphrase;  // "passphrase"
};

struct CertItem {
  std::string CertFile;  // "cert"
  std::string CertPem;   // "cert_pem"
};

struct TCPListen {
  std::string Addr;                           // "address"
  int32_t Port = 0;                           // "port"
  List<CertKeyPair> Certs;                    // "certs"
  std::string ClientAuth;                     // "client-auth"
  std::string ClientVerify;                   // "client-verify"
  List<std::string> CACerts;                  // "ca"
  List<CertItem> CADatas;                     // "ca_pem"
  std::string Custom;                         // "custom"
  std::optional<std::string> ProxyProtocol;   // "proxy-protocol": "v1", "v2" or "any" accepted
  OptionalList<std::string> ProxyFrom;        // "proxy-from": trusted networks
  std::optional<std::string> TicketKeys;      // "ticket-keys": the key file
  std::optional<std::string> TicketKeysData;  // "ticket-keys_data": its text, once loaded
  OptionalList<std::string> CRLs;             // "crl"
  OptionalList<CertItem> CRLDatas;            // "crl_pem"
  std::optional<int32_t> MaxConnections;      // "max-connections": connections open at once
  std::optional<bool> HandshakeFirst;         // "handshake-first": the client's handshake before the dial
};

struct TCPConnect {
  std::string Addr;                          // "address"
  int32_t Port = 0;                          // "port"
  int32_t Timeout = 0;                       // "timeout"
  bool ConnectTLS = false;                   // "tls"
  std::string ServerName;                    // "server-name"
  List<CertKeyPair> Certs;                   // "certs"
  std::string ServerVerify;                  // "server-verify"
  List<std::string> CACerts;                 // "ca"
  List<CertItem> CADatas;                    // "ca_pem"
  std::string Custom;                        // "custom"
  std::optional<std::string> ProxyProtocol;  // "proxy-protocol": "v1" or "v2" sent
  OptionalList<std::string> CRLs;            // "crl"
  OptionalList<CertItem> CRLDatas;           // "crl_pem"
  std::optional<int32_t> IdleTimeout;        // "idle-timeout": seconds
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"

  // The tunnel label "<listen-addr:port -> connect-addr:port>".
  std::string Name() const;
};
// NOLINTEND(readability-identifier-naming)

// A key that no field of its record takes: the record's path ("" for the
// top level, else such as "tunnels[0].listen") and the key as written.
struct UnusedKey {
  std::string record;
  std::string key;
};

// NOLINTBEGIN(readability-identifier-naming)
struct Config {
  std::string User;      // "user"
  std::string Group;     // "group"
  List<Tunnel> Tunnels;  // "tunnels"
  // Written, and shown, only when set.
  std::optional<std::string> ReloadSignal;     // "reload-signal": "SIGHUP" or "SIGUSR1"
  std::optional<int32_t> DrainTimeout;         // "drain-timeout": seconds
  std::optional<std::string> ConnectionLog{};  // "connection-log"
  std::optional<std::string> Metrics{};        // "metrics"
  std::optional<bool> ConnectionLogStart{};    // "connection-log-start"

  // Reads, preprocesses and decodes a configuration file into this record;
  // the keys that no field takes go to unused, when given.
  Err ReadConfigFile(const std::string& path, std::vector<UnusedKey>* unused = nullptr);
  // The JSON form indented by four spaces.
  std::string String() const;
};

// Display variant: the same records without the PEM texts.
struct _CertKeyPair {
  std::string CertFile;
  std::string KeyFile;
  std::string Passphrase;
};

struct _TCPListen {
  std::string Addr;
  int32_t Port = 0;
  List<_CertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  std::string Custom;
  std::optional<std::string> ProxyProtocol;
  OptionalList<std::string> ProxyFrom;
  std::optional<std::string> TicketKeys;
  OptionalList<std::string> CRLs;
  std::optional<int32_t> MaxConnections;
  std::optional<bool> HandshakeFirst;
};

struct _TCPConnect {
  std::string Addr;
  int32_t Port = 0;
  int32_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<_CertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  std::string Custom;
  std::optional<std::string> ProxyProtocol;
  OptionalList<std::string> CRLs;
  std::optional<int32_t> IdleTimeout;
};

struct _Tunnel {
  _TCPListen Listen;
  _TCPConnect Connect;
};

struct _Config {
  std::string User;
  std::string Group;
  List<_Tunnel> Tunnels;
  std::optional<std::string> ReloadSignal;
  std::optional<int32_t> DrainTimeout;
  std::optional<std::string> ConnectionLog;
  std::optional<std::string> Metrics;
  std::optional<bool> ConnectionLogStart;
};
// NOLINTEND(readability-identifier-naming)

// The process-wide configuration and the path it was read from, written in
// the main task before any other task exists and only read afterwards.
extern Config gConfig;
extern std::string gConfigPath;

}  // namespace ferrulink
