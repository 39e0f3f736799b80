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

// Ties a JSON key to a pointer to member, so one table entry serves for reading and writing. The
// key is a view; the string literals used in the tables live for the whole program.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

// Field{"key", &Record::Member}: the record and member types come from the
// pointer.
template <class R, class M>
Field(std::string_view, M R::*) -> Field<R, M>;

// Specialised for every record that has a JSON form.
template <class R>
struct FieldsOf;

// True for a type with a FieldsOf specialisation. The codec uses it to pick its record overloads,
// so a nested record without a table does not compile there.
template <class R>
concept JsonRecord = requires {
  FieldsOf<R>::value;
};

template <>
struct FieldsOf<CertKeyPair> {
  static constexpr std::tuple value{
      Field{"cert", &CertKeyPair::CertFile}, Field{"key", &CertKeyPair::KeyFile},
      Field{"cert_pem", &CertKeyPair::CertPem}, Field{"key_pem", &CertKeyPair::KeyPem},
      Field{"passphrase", &CertKeyPair::Passphrase}};
};

template <>
struct FieldsOf<CertItem> {
  static constexpr std::tuple value{Field{"cert", &CertItem::CertFile},
                                    Field{"cert_pem", &CertItem::CertPem}};
};

template <>
struct FieldsOf<TCPListen> {
  static constexpr std::tuple value{Field{"address", &TCPListen::Addr},
                                    Field{"port", &TCPListen::Port},
                                    Field{"max-connections", &TCPListen::MaxConnections},  // only when set
                                    Field{"certs", &TCPListen::Certs},
                                    Field{"client-auth", &TCPListen::ClientAuth},
                                    Field{"client-verify", &TCPListen::ClientVerify},
                                    Field{"ca", &TCPListen::CACerts},
                                    Field{"ca_pem", &TCPListen::CADatas},
                                    Field{"custom", &TCPListen::Custom},
                                    Field{"proxy-protocol", &TCPListen::ProxyProtocol},
                                    Field{"proxy-from", &TCPListen::ProxyFrom},
                                    Field{"ticket-keys", &TCPListen::TicketKeys},
                                    Field{"ticket-keys_data", &TCPListen::TicketKeysData},
                                    Field{"crl", &TCPListen::CRLs},
                                    Field{"crl_pem", &TCPListen::CRLDatas},
                                    Field{"handshake-first", &TCPListen::HandshakeFirst}};
};

template <>
struct FieldsOf<TCPConnect> {
  static constexpr std::tuple value{Field{"address", &TCPConnect::Addr},
                                    Field{"port", &TCPConnect::Port},
                                    Field{"timeout", &TCPConnect::Timeout},
                                    Field{"idle-timeout", &TCPConnect::IdleTimeout},  // only when set
                                    Field{"tls", &TCPConnect::ConnectTLS},
                                    Field{"server-name", &TCPConnect::ServerName},
                                    Field{"certs", &TCPConnect::Certs},
                                    Field{"server-verify", &TCPConnect::ServerVerify},
                                    Field{"ca", &TCPConnect::CACerts},
                                    Field{"ca_pem", &TCPConnect::CADatas},
                                    Field{"custom", &TCPConnect::Custom},
                                    Field{"proxy-protocol", &TCPConnect::ProxyProtocol},
                                    Field{"crl", &TCPConnect::CRLs},
                                    Field{"crl_pem", &TCPConnect::CRLDatas}};
};

template <>
struct FieldsOf<Tunnel> {
  static constexpr std::tuple value{Field{"listen", &Tunnel::Listen}, Field{"connect", &Tunnel::Connect}};
};

template <>
struct FieldsOf<Config> {
  static constexpr std::tuple value{Field{"user", &Config::User},
                                    Field{"group", &Config::Group},
                                    Field{"tunnels", &Config::Tunnels},
                                    Field{"reload-signal", &Config::ReloadSignal},
                                    Field{"drain-timeout", &Config::DrainTimeout},
                                    Field{"connection-log", &Config::ConnectionLog},
                                    Field{"metrics", &Config::Metrics},
                                    Field{"connection-log-start", &Config::ConnectionLogStart}};
};

// The display records: the same keys without the PEM texts.
template <>
struct FieldsOf<_CertKeyPair> {
  static constexpr std::tuple value{Field{"cert", &_CertKeyPair::CertFile},
                                    Field{"key", &_CertKeyPair::KeyFile},
                                    Field{"passphrase", &_CertKeyPair::Passphrase}};
};

template <>
struct FieldsOf<_TCPListen> {
  static constexpr std::tuple value{Field{"address", &_TCPListen::Addr},
                                    Field{"port", &_TCPListen::Port},
                                    Field{"max-connections", &_TCPListen::MaxConnections},  // only when set
                                    Field{"certs", &_TCPListen::Certs},
                                    Field{"client-auth", &_TCPListen::ClientAuth},
                                    Field{"client-verify", &_TCPListen::ClientVerify},
                                    Field{"ca", &_TCPListen::CACerts},
                                    Field{"custom", &_TCPListen::Custom},
                                    Field{"proxy-protocol", &_TCPListen::ProxyProtocol},
                                    Field{"proxy-from", &_TCPListen::ProxyFrom},
                                    Field{"ticket-keys", &_TCPListen::TicketKeys},
                                    Field{"crl", &_TCPListen::CRLs},
                                    Field{"handshake-first", &_TCPListen::HandshakeFirst}};
};

template <>
struct FieldsOf<_TCPConnect> {
  static constexpr std::tuple value{Field{"address", &_TCPConnect::Addr},
                                    Field{"port", &_TCPConnect::Port},
                                    Field{"timeout", &_TCPConnect::Timeout},
                                    Field{"idle-timeout", &_TCPConnect::IdleTimeout},  // only when set
                                    Field{"tls", &_TCPConnect::ConnectTLS},
                                    Field{"server-name", &_TCPConnect::ServerName},
                                    Field{"certs", &_TCPConnect::Certs},
                                    Field{"server-verify", &_TCPConnect::ServerVerify},
                                    Field{"ca", &_TCPConnect::CACerts},
                                    Field{"custom", &_TCPConnect::Custom},
                                    Field{"proxy-protocol", &_TCPConnect::ProxyProtocol},
                                    Field{"crl", &_TCPConnect::CRLs}};
};

template <>
struct FieldsOf<_Tunnel> {
  static constexpr std::tuple value{Field{"listen", &_Tunnel::Listen}, Field{"connect", &_Tunnel::Connect}};
};

template <>
struct FieldsOf<_Config> {
  static constexpr std::tuple value{Field{"user", &_Config::User},
                                    Field{"group", &_Config::Group},
                                    Field{"tunnels", &_Config::Tunnels},
                                    Field{"reload-signal", &_Config::ReloadSignal},
                                    Field{"drain-timeout", &_Config::DrainTimeout},
                                    Field{"connection-log", &_Config::ConnectionLog},
                                    Field{"metrics", &_Config::Metrics},
                                    Field{"connection-log-start", &_Config::ConnectionLogStart}};
};

// The keys of a record, in table order.
template <JsonRecord R>
constexpr auto KeysOf() {
  // Index i here equals position i in the tuple; the decoder relies on this to turn a matched key
  // into a member.
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    FieldsOf<R>::value);
}

namespace fields_detail {
template <size_t N, size_t M>
constexpr bool InOrder(const std::array<std::string_view, N>& part,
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
static_assert(fields_detail::InOrder(KeysOf<_CertKeyPair>(), KeysOf<CertKeyPair>()));
static_assert(fields_detail::InOrder(KeysOf<_TCPListen>(), KeysOf<TCPListen>()));
static_assert(fields_detail::InOrder(KeysOf<_TCPConnect>(), KeysOf<TCPConnect>()));
static_assert(KeysOf<_Tunnel>() == KeysOf<Tunnel>());
static_assert(KeysOf<_Config>() == KeysOf<Config>());

}  // namespace ferrulink
