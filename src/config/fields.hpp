// The JSON keys of the configuration records: one table per record, in the
// order the encoder writes them. The decoder, the encoder and the display
// read these tables only, so a key is added in one place.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "config/model.hpp"

namespace ferrulink {

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

// Specialised for every record that has a JSON form.
template <class R>
struct FieldsOf;

template <class R>
concept JsonRecord = requires {
  FieldsOf<R>::value;
};

template <>
struct FieldsOf<CertKeyPair> {
  static constexpr std::tuple value{
      field("cert", &CertKeyPair::CertFile), field("key", &CertKeyPair::KeyFile),
      field("cert_pem", &CertKeyPair::CertPem), field("key_pem", &CertKeyPair::KeyPem),
      field("passphrase", &CertKeyPair::Passphrase)};
};

template <>
struct FieldsOf<CertItem> {
  static constexpr std::tuple value{field("cert", &CertItem::CertFile),
                                    field("cert_pem", &CertItem::CertPem)};
};

template <>
struct FieldsOf<TCPListen> {
  static constexpr std::tuple value{field("address", &TCPListen::Addr),
                                    field("port", &TCPListen::Port),
                                    field("max-connections", &TCPListen::MaxConnections),  // only when set
                                    field("certs", &TCPListen::Certs),
                                    field("client-auth", &TCPListen::ClientAuth),
                                    field("client-verify", &TCPListen::ClientVerify),
                                    field("ca", &TCPListen::CACerts),
                                    field("ca_pem", &TCPListen::CADatas),
                                    field("custom", &TCPListen::Custom),
                                    field("proxy-protocol", &TCPListen::ProxyProtocol),
                                    field("proxy-from", &TCPListen::ProxyFrom),
                                    field("ticket-keys", &TCPListen::TicketKeys),
                                    field("ticket-keys_data", &TCPListen::TicketKeysData),
                                    field("crl", &TCPListen::CRLs),
                                    field("crl_pem", &TCPListen::CRLDatas)};
};

template <>
struct FieldsOf<TCPConnect> {
  static constexpr std::tuple value{field("address", &TCPConnect::Addr),
                                    field("port", &TCPConnect::Port),
                                    field("timeout", &TCPConnect::Timeout),
                                    field("idle-timeout", &TCPConnect::IdleTimeout),  // only when set
                                    field("tls", &TCPConnect::ConnectTLS),
                                    field("server-name", &TCPConnect::ServerName),
                                    field("certs", &TCPConnect::Certs),
                                    field("server-verify", &TCPConnect::ServerVerify),
                                    field("ca", &TCPConnect::CACerts),
                                    field("ca_pem", &TCPConnect::CADatas),
                                    field("custom", &TCPConnect::Custom),
                                    field("proxy-protocol", &TCPConnect::ProxyProtocol),
                                    field("crl", &TCPConnect::CRLs),
                                    field("crl_pem", &TCPConnect::CRLDatas)};
};

template <>
struct FieldsOf<Tunnel> {
  static constexpr std::tuple value{field("listen", &Tunnel::Listen), field("connect", &Tunnel::Connect)};
};

template <>
struct FieldsOf<Config> {
  static constexpr std::tuple value{field("user", &Config::User),
                                    field("group", &Config::Group),
                                    field("tunnels", &Config::Tunnels),
                                    field("reload-signal", &Config::ReloadSignal),
                                    field("drain-timeout", &Config::DrainTimeout),
                                    field("connection-log", &Config::ConnectionLog),
                                    field("metrics", &Config::Metrics),
                                    field("connection-log-start", &Config::ConnectionLogStart)};
};

// The display records: the same keys without the PEM texts.
template <>
struct FieldsOf<_CertKeyPair> {
  static constexpr std::tuple value{field("cert", &_CertKeyPair::CertFile),
                                    field("key", &_CertKeyPair::KeyFile),
                                    field("passphrase", &_CertKeyPair::Passphrase)};
};

template <>
struct FieldsOf<_TCPListen> {
  static constexpr std::tuple value{field("address", &_TCPListen::Addr),
                                    field("port", &_TCPListen::Port),
                                    field("max-connections", &_TCPListen::MaxConnections),  // only when set
                                    field("certs", &_TCPListen::Certs),
                                    field("client-auth", &_TCPListen::ClientAuth),
                                    field("client-verify", &_TCPListen::ClientVerify),
                                    field("ca", &_TCPListen::CACerts),
                                    field("custom", &_TCPListen::Custom),
                                    field("proxy-protocol", &_TCPListen::ProxyProtocol),
                                    field("proxy-from", &_TCPListen::ProxyFrom),
                                    field("ticket-keys", &_TCPListen::TicketKeys),
                                    field("crl", &_TCPListen::CRLs)};
};

template <>
struct FieldsOf<_TCPConnect> {
  static constexpr std::tuple value{field("address", &_TCPConnect::Addr),
                                    field("port", &_TCPConnect::Port),
                                    field("timeout", &_TCPConnect::Timeout),
                                    field("idle-timeout", &_TCPConnect::IdleTimeout),  // only when set
                                    field("tls", &_TCPConnect::ConnectTLS),
                                    field("server-name", &_TCPConnect::ServerName),
                                    field("certs", &_TCPConnect::Certs),
                                    field("server-verify", &_TCPConnect::ServerVerify),
                                    field("ca", &_TCPConnect::CACerts),
                                    field("custom", &_TCPConnect::Custom),
                                    field("proxy-protocol", &_TCPConnect::ProxyProtocol),
                                    field("crl", &_TCPConnect::CRLs)};
};

template <>
struct FieldsOf<_Tunnel> {
  static constexpr std::tuple value{field("listen", &_Tunnel::Listen), field("connect", &_Tunnel::Connect)};
};

template <>
struct FieldsOf<_Config> {
  static constexpr std::tuple value{field("user", &_Config::User),
                                    field("group", &_Config::Group),
                                    field("tunnels", &_Config::Tunnels),
                                    field("reload-signal", &_Config::ReloadSignal),
                                    field("drain-timeout", &_Config::DrainTimeout),
                                    field("connection-log", &_Config::ConnectionLog),
                                    field("metrics", &_Config::Metrics),
                                    field("connection-log-start", &_Config::ConnectionLogStart)};
};

// The keys of a record, in table order.
template <JsonRecord R>
constexpr auto KeysOf() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    FieldsOf<R>::value);
}

namespace fields_detail {
template <size_t N, size_t M>
constexpr bool inOrder(const std::array<std::string_view, N>& part,
                       const std::array<std::string_view, M>& whole) {
  size_t at = 0;
  for (std::string_view key : part) {
    while (at < M && whole[at] != key) ++at;
    if (at == M) return false;
    ++at;
  }
  return true;
}
}  // namespace fields_detail

// The display shows the keys of the full records, in their order: a key added
// to a display record only, or out of order, does not compile.
static_assert(fields_detail::inOrder(KeysOf<_CertKeyPair>(), KeysOf<CertKeyPair>()));
static_assert(fields_detail::inOrder(KeysOf<_TCPListen>(), KeysOf<TCPListen>()));
static_assert(fields_detail::inOrder(KeysOf<_TCPConnect>(), KeysOf<TCPConnect>()));
static_assert(KeysOf<_Tunnel>() == KeysOf<Tunnel>());
static_assert(KeysOf<_Config>() == KeysOf<Config>());

}  // namespace ferrulink
