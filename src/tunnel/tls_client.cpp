#include "tunnel/tls_client.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/build.hpp"
#include "console/status.hpp"
#include "tunnel/custom.hpp"
#include "tunnel/pinning.hpp"

namespace ferrulink {
namespace {

// A pair suits a request that names CAs when one of its certificates was
// issued by one of them; a request that names none takes any pair.
bool suits(const ServingPair& pair, const STACK_OF(X509_NAME) * names) {
  if (!names || sk_X509_NAME_num(names) == 0) return true;
  auto issuedByNamed = [names](X509* cert) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      if (X509_NAME_cmp(X509_get_issuer_name(cert), sk_X509_NAME_value(names, i)) == 0) return true;
    }
    return false;
  };
  // The extra certificates count too: a leaf issued by an unnamed intermediate still suits when
  // that intermediate, sent along, was issued by a named CA.
  if (issuedByNamed(pair.leaf.get())) return true;
  for (int i = 0; i < sk_X509_num(pair.extra.get()); ++i) {
    if (issuedByNamed(sk_X509_value(pair.extra.get(), i))) return true;
  }
  return false;
}

// Runs only when the backend asks for a certificate: offers the first pair
// that its request accepts, or none.
int chooseClientPair(SSL* ssl, void*) {
  const TlsContextData& data = ContextData(ssl);
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl);
  for (const ServingPair& pair : data.pairs) {
    // Returning 0 aborts the handshake, so a pair that suits but cannot be installed is fatal;
    // with no suitable pair the handshake goes on without a certificate.
    if (suits(pair, names)) return UsePair(ssl, pair) ? 1 : 0;
  }
  return 1;
}

bool isIpAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Offers the backend the client's protocol alone, or none. One that the
// connect side's own list leaves out is refused rather than offered: that
// list says what the backend speaks, and a backend that ignores ALPN would
// answer in another protocol than the client's.
Err offerOnly(SSL* ssl, const ClientTls& tls, const std::string& alpn) {
  if (!alpn.empty() && tls.protos &&
      std::find(tls.protos->begin(), tls.protos->end(), alpn) == tls.protos->end()) {
    return MakeError("tls: the client's protocol \"" + alpn + "\" is not in the connect side's nextprotos");
  }
  std::string wire;
  if (!alpn.empty()) wire = static_cast<char>(alpn.size()) + alpn;
  if (SSL_set_alpn_protos(ssl, wire.empty() ? nullptr : reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size())) != 0) {
    return MakeError(OpenSslErrorText("tls: the protocol list is refused"));
  }
  return std::nullopt;
}

}  // namespace

Result<ClientTls> BuildClientTls(const Tunnel& tunnel, bool mono) {
  const TCPConnect& connect = tunnel.Connect;
  TlsSettings settings;
  FatalIf(applyCustom(connect.Custom, settings), 2, mono, "Tunnel %s connect settings is invalid.",
          {tunnel.Name()});

  auto made = NewTlsContext(false);
  if (!made) return made.error();
  ClientTls tls;
  tls.ctx = std::move(made.value());
  SSL_CTX* c = tls.ctx.get();
  tls.skip = connect.ServerVerify == "skip";

  TlsSide side;
  side.certs = &connect.Certs;
  side.verifyMode = tls.skip ? SSL_VERIFY_NONE : SSL_VERIFY_PEER;
  side.verifyChain = !tls.skip;
  if (!tls.skip && Count(connect.CACerts) > 0) side.pool = &connect.CADatas;
  if (connect.ServerVerify == "cert") side.pinned = &connect.CADatas;
  if (!tls.skip) side.crls = &connect.CRLDatas;
  auto failures = BuildTlsSide(c, side);
  if (!failures) return failures.error();
  tls.failures = std::move(failures.value());
  if (!ContextData(c).pairs.empty()) SSL_CTX_set_cert_cb(c, chooseClientPair, nullptr);

  if (Err err = ApplyTlsSettings(c, settings)) return *err;
  tls.protos = std::move(settings.nextProtos);
  return tls;
}

Result<SslPtr> NewClientConn(const ClientTls& tls, const Tunnel& tunnel, bool mono, const PassedOn* passed) {
  ReportTlsFailures(tls.failures, false, tunnel.Name(), mono);

  if (ContextData(tls.ctx.get()).invalidProtos) {
    return MakeError("tls: invalid ALPN protocol list (an empty or over-long name)");
  }
  SslPtr ssl(SSL_new(tls.ctx.get()));
  if (!ssl) return MakeError(OpenSslErrorText("tls: cannot make a connection object"));
  if (passed) {
    if (Err err = offerOnly(ssl.get(), tls, passed->alpn)) return *err;
  }

  const std::string& name =
      tunnel.Connect.ServerName.empty() ? tunnel.Connect.Addr : tunnel.Connect.ServerName;
  bool ip = isIpAddress(name);
  const std::string& sent =
      passed && tunnel.Connect.ServerName.empty() && !passed->serverName.empty() ? passed->serverName : name;
  // Server name indication carries host names only.
  if (!isIpAddress(sent) && !sent.empty() && SSL_set_tlsext_host_name(ssl.get(), sent.c_str()) != 1) {
    return MakeError(OpenSslErrorText("tls: the server name is refused"));
  }
  if (!tls.skip) {
    // Without a name OpenSSL would accept any certificate that chains to a
    // trusted root.
    if (name.empty()) return MakeError("tls: no server name to verify the backend's certificate against");
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str())
                 : SSL_set1_host(ssl.get(), name.c_str());
    if (set != 1) return MakeError(OpenSslErrorText("tls: the server name is refused"));
  }
  SSL_set_connect_state(ssl.get());
  return ssl;
}

Error ClientHandshakeError(const SSL* ssl, const Error& reported) {
  // Asked before the verify result, because VerifyPeer also sets a general "rejected" code for a
  // pin refusal, which would hide this text.
  if (ssl && PinRefused(ssl)) return MakeError(std::string(kServerPinError));
  if (ssl) {
    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      return MakeError(std::string("tls: failed to verify certificate: ") +
                       X509_verify_cert_error_string(result));
    }
  }
  return reported;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
