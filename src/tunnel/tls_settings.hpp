// OpenSSL contexts and connection objects, what both TLS sides build alike
// (pairs, CA pool, pinning), and the parsed custom settings (TlsSettings)
// written into a context.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/keypair.hpp"
#include "config/model.hpp"

namespace ferrulink {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// OpenSSL's queued errors as one text (the queue is emptied), or fallback
// when nothing was queued.
std::string OpenSslErrorText(std::string_view fallback);

// A certificate-and-key pair ready to hand to an SSL object.
struct ServingPair {
  X509Ptr leaf;
  EvpPkeyPtr key;
  X509StackPtr extra;  // the rest of the chain
};
ServingPair ToServingPair(KeyPair pair);
// Installs the pair on one connection (replacing what the context gave).
bool UsePair(SSL* ssl, const ServingPair& pair);

// What a context's callbacks read during handshakes, owned by the context
// and only read once the context is built.
struct TlsContextData {
  bool server = false;
  bool dynamicRecordSizing = true;
  std::vector<std::string> serverProtos;  // ALPN, by the server's preference
  bool invalidProtos = false;             // a client list that cannot be sent
  int verifyMode = SSL_VERIFY_NONE;
  bool verifyChain = false;  // the chain must verify against the pool
  bool pinning = false;
  std::vector<std::string> pinned;            // blocks of the side's CA texts
  std::vector<ServingPair> pairs;             // server certificates or client certificates
  std::vector<unsigned char> sessionContext;  // a server's session id context
};

// A fresh context of the given role with its data attached, the house
// defaults applied (buffers released while idle, no session cache).
Result<SslCtxPtr> NewTlsContext(bool server);
TlsContextData& ContextData(SSL_CTX* ctx);
const TlsContextData& ContextData(const SSL* ssl);
// Whether something checked the peer's certificate on ssl: its chain was
// verified, or it was found among the pinned ones. Where the side takes
// any certificate nothing did, though OpenSSL's result says X509_V_OK. A
// context that is not the program's own has OpenSSL's verification only.
bool PeerChecked(const SSL* ssl);

// The TLS settings of one side, as the custom settings language gives them
// (custom.hpp parses it).
struct TlsSettings {
  std::optional<uint16_t> minVersion;  // wire numbers, 0x0303 is TLS 1.2
  std::optional<uint16_t> maxVersion;
  std::optional<std::vector<uint16_t>> cipherSuites;
  std::optional<std::vector<uint16_t>> curves;
  std::optional<std::vector<std::string>> nextProtos;
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;

  bool operator==(const TlsSettings&) const = default;
};

// Writes the custom settings into ctx: version range, TLS 1.2 suites in
// order, groups in order, ALPN, tickets, record sizing. What OpenSSL does
// not offer is left for the handshake to refuse, so this fails only when
// OpenSSL itself fails.
//
// A server given no suites offers for TLS 1.2 only ECDHE with AEAD ciphers
// (the common "intermediate" profile); only a side that asks for TLS 1.0
// or 1.1 also gets OpenSSL's other suites, after those. A server picks by
// its own order (for TLS 1.3 too: AES-128-GCM first), except that a
// client that puts ChaCha20 first gets it.
Err ApplyTlsSettings(SSL_CTX* ctx, const TlsSettings& settings);

// One side of a tunnel as its builder describes it to BuildTlsSide.
struct TlsSide {
  const List<CertKeyPair>* certs = nullptr;
  const List<CertItem>* pool = nullptr;          // the CA pool's texts; none: no pool
  const List<CertItem>* pinned = nullptr;        // the texts to pin; none: no pinning
  const OptionalList<CertItem>* crls = nullptr;  // revocation lists; none: no check
  int verifyMode = SSL_VERIFY_NONE;
  bool verifyChain = false;  // against the pool, or the system's roots without one
};

// What did not load, in the order met; the side's builder reports it.
struct TlsFailures {
  struct Cert {
    int entry;         // position in the side's Certs, from 0
    std::string file;  // its CertFile
    Error error;
  };
  std::vector<Cert> certs;
  std::vector<std::string> cas;  // CertFile of each pool text that added nothing
};

// What both sides build alike, on a context from NewTlsContext: the pairs
// that load (into ContextData's pairs; the side decides how to serve them),
// the CA pool (a server names its subjects in the certificate request),
// verification and pinning. Prints nothing; an error means OpenSSL failed.
Result<TlsFailures> BuildTlsSide(SSL_CTX* ctx, const TlsSide& side);

// The warnings of failures: a server names a certificate entry by its
// file, a client by the tunnel label and the entry's number.
void ReportTlsFailures(const TlsFailures& failures, bool server, const std::string& label, bool mono);

// A pool of trust anchors: whatever certificate it holds ends a chain, an
// intermediate or a leaf too, not only a self-signed root.
struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
X509StorePtr NewCaPool();
// Adds the certificates of a PEM text; true when at least one was added.
// Their subjects go to names, when given.
bool AddToPool(X509_STORE* pool, std::string_view pem, STACK_OF(X509_NAME) * names = nullptr);

// The peer's chain, checked once per handshake on the whole presented list:
// verified against the context's pool when the context asks for that, then
// the pinning check when it is on. Set with SSL_CTX_set_cert_verify_callback.
int VerifyPeer(X509_STORE_CTX* store, void* arg);

// Marks a connection whose handshake the pinning check refused, so that
// its error can be told apart from other verification failures.
void MarkPinRefused(SSL* ssl);
bool PinRefused(const SSL* ssl);

// Dynamic record sizing. OpenSSL writes one record per SSL_write call of up
// to 16 KiB, so a write path sizes records by how much it hands over:
//
//   RecordSizer sizer = RecordSizerFor(ssl);   // once per connection
//   size_t n = std::min(pending, sizer.limit());
//   ... SSL_write / async_write_some of n bytes returns written ...
//   sizer.sent(written);
//
// While sizing is on, the first records carry about one TCP segment of
// payload, so that the peer can start on the first bytes before a whole
// 16 KiB record has arrived; each further record may be larger by the same
// step until records are full size. With sizing off, limit() never cuts a
// write: records are as large as the data allows.
class RecordSizer {
 public:
  static constexpr size_t kSegmentPayload = 1369;
  static constexpr size_t kFullRecord = 16384;

  explicit RecordSizer(bool dynamic) : records_(dynamic ? 0 : kGrown) {}

  size_t limit() const {
    if (records_ >= kGrown) return static_cast<size_t>(-1);
    return kSegmentPayload * (records_ + 1);
  }
  void sent(size_t bytes) {
    if (records_ < kGrown && bytes > 0) ++records_;
  }

 private:
  // From this record on the step would pass a full record.
  static constexpr size_t kGrown = kFullRecord / kSegmentPayload;
  size_t records_;
};

RecordSizer RecordSizerFor(const SSL* ssl);

}  // namespace ferrulink
