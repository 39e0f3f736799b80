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
  std::string Addr;           // "address"
  int32_t Port = 0;           // "port"
  List<CertKeyPair> Certs;    // "certs"
  std::string ClientAuth;     // "client-auth"
  std::string ClientVerify;   // "client-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem"
  std::string Custom;         // "custom"

  // Written after "port", and shown, only when set.
  std::optional<int32_t> MaxConnections;  // "max-connections": connections open at once
};

struct TCPConnect {
  std::string Addr;           // "address"
  int32_t Port = 0;           // "port"
  int32_t Timeout = 0;        // "timeout"
  bool ConnectTLS = false;    // "tls"
  std::string ServerName;     // "server-name"
  List<CertKeyPair> Certs;    // "certs"
  std::string ServerVerify;   // "server-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem"
  std::string Custom;         // "custom"

  // Written after "timeout", and shown, only when set.
  std::optional<int32_t> IdleTimeout;  // "idle-timeout": seconds
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"

  // The tunnel label "<listen-addr:port -> connect-addr:port>".
  std::string Name() const;
};

// A key that no field of its record takes: the record's path ("" for the
// top level, else such as "tunnels[0].listen") and the key as written.
struct UnusedKey {
  std::string record;
  std::string key;
};

struct Config {
  std::string User;      // "user"
  std::string Group;     // "group"
  List<Tunnel> Tunnels;  // "tunnels"
  // Written, and shown, only when set.
  std::optional<std::string> ReloadSignal;  // "reload-signal": "SIGHUP" or "SIGUSR1"
  std::optional<int32_t> DrainTimeout;      // "drain-timeout": seconds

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
  std::optional<int32_t> MaxConnections;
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
};

// The process-wide configuration and the path it was read from, written in
// the main task before any other task exists and only read afterwards.
extern Config gConfig;
extern std::string gConfigPath;

}  // namespace ferrulink
