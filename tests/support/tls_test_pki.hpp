// Certificates made at test time with the openssl command, and a TLS
// handshake between two in-process OpenSSL peers over a memory BIO pair.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/model.hpp"
#include "support/process.hpp"
#include "tunnel/tls_settings.hpp"

namespace ferrulink::test {

// root -> intermediate -> {server, client}; an unrelated CA with a client
// of its own; a self-signed server; an RSA server signed by the root. The
// server names cover localhost, 127.0.0.1 and ::1.
class Pki {
 public:
  static const Pki& Get() {
    static Pki pki;
    return pki;
  }
  std::string Pem(const std::string& name) const {
    std::ifstream f(dir_ / (name + ".pem"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string Key(const std::string& name) const {
    std::ifstream f(dir_ / (name + ".key"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string Path(const std::string& file) const { return dir_ / file; }
  // Leaf first, then the intermediate that issued it.
  std::string Chain(const std::string& leaf) const { return Pem(leaf) + Pem("int"); }

 private:
  Pki() {
    Shell("set -e; cd " + dir_.path() + R"(
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key 2>/dev/null; }
ca_ext='basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign'
srv_ext='basicConstraints=CA:FALSE
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1'
cli_ext='basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth'
printf '%s\n' "$ca_ext" > ca.ext; printf '%s\n' "$srv_ext" > srv.ext; printf '%s\n' "$cli_ext" > cli.ext
mkca() { ec $1; openssl req -x509 -new -key $1.key -out $1.pem -days 3650 -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
sign() { openssl req -new -key $1.key -subj "/CN=$2" -out $1.csr
         openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -CAcreateserial -days 3650 -extfile $4 -out $1.pem 2>/dev/null; }
mkca root "Test Root"
mkca other "Other Root"
ec int; sign int "Test Intermediate" root ca.ext
ec server; sign server "server" int srv.ext
ec client; sign client "client" int cli.ext
ec stranger; sign stranger "stranger" other cli.ext
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
sign rsa "rsa server" root srv.ext
ec self; openssl req -x509 -new -key self.key -out self.pem -days 3650 -subj /CN=self -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
)");
  }
  TempDir dir_;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Loads a certificate chain file and key into ctx.
inline void UseCert(SSL_CTX* ctx, const std::string& chainFile, const std::string& keyFile) {
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM), 1);
}

// Runs both handshakes to their end over memory; true when both completed.
// A bounded number of rounds: each round moves whatever is pending.
inline bool Handshake(SSL* client, SSL* server) {
  BIO *a = nullptr, *b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(client, a, a);
  SSL_set_bio(server, b, b);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool clientDone = false, serverDone = false;
  for (int round = 0; round < 50 && !(clientDone && serverDone); ++round) {
    for (auto [ssl, done] : {std::pair{client, &clientDone}, std::pair{server, &serverDone}}) {
      if (*done) continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return false;
      }
    }
  }
  // A TLS 1.3 server learns of a refused client certificate only after its
  // own Finished: let it read what the client sent last.
  char byte;
  for (SSL* ssl : {server, client}) SSL_read(ssl, &byte, 1);
  ERR_clear_error();
  return clientDone && serverDone && SSL_get_shutdown(server) == 0 && SSL_get_shutdown(client) == 0;
}

}  // namespace ferrulink::test
