#include "tunnel/tls_channel.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/build.hpp"
#include "base/text.hpp"

namespace ferrulink {
namespace {

constexpr size_t kHeader = 5;
constexpr size_t kTag = 16;
constexpr size_t kMaxPlain = 16384;
constexpr size_t kMaxCipher = kMaxPlain + 256;
// Room for a few full records, so that a burst comes in with few reads.
constexpr size_t kInput = 4 * (kHeader + kMaxCipher);

// ---- what the handshake leaves for a takeover ----

// Per connection during the handshake: the application traffic secrets
// (from the key log) and how many records each direction carried under
// them before the handshake call returned (the record sequence numbers).
struct Takeover {
  unsigned char secret[2][EVP_MAX_MD_SIZE] = {};  // [0] read, [1] write
  size_t length[2] = {0, 0};
  bool finished[2] = {false, false};
  uint64_t after[2] = {0, 0};
};

void freeTakeover(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (auto* t = static_cast<Takeover*>(ptr)) {
    OPENSSL_cleanse(t->secret, sizeof t->secret);
    delete t;
  }
}

int takeoverIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTakeover);
  return index;
}

// "LABEL <client random> <secret>", in hex.
void keylog(const SSL* ssl, const char* line) {
  auto* t = static_cast<Takeover*>(SSL_get_ex_data(ssl, takeoverIndex()));
  if (!t) return;
  std::string_view text(line);
  bool server = SSL_is_server(ssl) == 1;
  int dir;
  if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
    dir = server ? 0 : 1;
  } else if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
    dir = server ? 1 : 0;
  } else {
    return;
  }
  size_t pos = text.rfind(' ');
  std::string_view hex = text.substr(pos + 1);
  if (hex.size() % 2 != 0 || hex.size() / 2 > sizeof t->secret[dir]) return;
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    t->secret[dir][i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  t->length[dir] = hex.size() / 2;
}

// Counts the records after each direction's Finished message. OpenSSL
// reports a record's header before the messages it carries.
void countRecords(int write, int, int type, const void* buf, size_t len, SSL*, void* arg) {
  auto* t = static_cast<Takeover*>(arg);
  int dir = write ? 1 : 0;
  if (type == SSL3_RT_HEADER) {
    if (t->finished[dir]) ++t->after[dir];
  } else if (type == SSL3_RT_HANDSHAKE && len > 0 &&
             static_cast<const unsigned char*>(buf)[0] == SSL3_MT_FINISHED) {
    t->finished[dir] = true;
    t->after[dir] = 0;
  }
}

// ---- the record protection of TLS 1.3 ----

struct Suite {
  uint16_t id;
  const char* cipher;
  const char* digest;
  size_t keyLength;
};
constexpr Suite kSuites[] = {{0x1301, "AES-128-GCM", "SHA256", 16},
                             {0x1302, "AES-256-GCM", "SHA384", 32},
                             {0x1303, "ChaCha20-Poly1305", "SHA256", 32}};

struct Fetched {
  EVP_CIPHER* cipher;
  EVP_MD* md;
};

// Fetched once: a fetch per connection would take the provider store's lock.
const Fetched* fetched(uint16_t id) {
  static const std::array<Fetched, 3> all = [] {
    std::array<Fetched, 3> a{};
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = {EVP_CIPHER_fetch(nullptr, kSuites[i].cipher, nullptr), EVP_MD_fetch(nullptr, kSuites[i].digest, nullptr)};
    }
    return a;
  }();
  for (size_t i = 0; i < all.size(); ++i) {
    if (kSuites[i].id == id) return all[i].cipher && all[i].md ? &all[i] : nullptr;
  }
  return nullptr;
}

// HMAC over an already fetched digest (OpenSSL's one-shot HMAC() looks the
// algorithm up by name on every call). The key is no longer than a block.
bool hmac(const EVP_MD* md, const unsigned char* key, size_t keyLength, const unsigned char* data,
          size_t dataLength, unsigned char* out) {
  size_t blockSize = static_cast<size_t>(EVP_MD_get_block_size(md));
  size_t mdSize = static_cast<size_t>(EVP_MD_get_size(md));
  unsigned char pad[EVP_MAX_MD_SIZE * 2 + 64] = {};
  unsigned char inner[EVP_MAX_MD_SIZE];
  if (keyLength > blockSize || blockSize > 128) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  auto digest = [&](unsigned char fill, const unsigned char* rest, size_t restLength, unsigned char* result) {
    for (size_t i = 0; i < blockSize; ++i) pad[i] = static_cast<unsigned char>((i < keyLength ? key[i] : 0) ^ fill);
    return EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, blockSize) == 1 &&
           EVP_DigestUpdate(ctx.get(), rest, restLength) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), result, nullptr) == 1;
  };
  bool ok = ctx && digest(0x36, data, dataLength, inner) && digest(0x5c, inner, mdSize, out);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

// HKDF-Expand-Label with an empty context, for outputs no longer than the
// hash (all that the record layer needs).
bool expandLabel(const EVP_MD* md, const unsigned char* secret, size_t secretLength, std::string_view label,
                 unsigned char* out, size_t outLength) {
  unsigned char info[64];
  size_t n = 0;
  info[n++] = static_cast<unsigned char>(outLength >> 8);
  info[n++] = static_cast<unsigned char>(outLength);
  info[n++] = static_cast<unsigned char>(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;    // empty context
  info[n++] = 1;    // HKDF-Expand's first block counter
  unsigned char block[EVP_MAX_MD_SIZE];
  bool ok = hmac(md, secret, secretLength, info, n, block) && static_cast<size_t>(EVP_MD_get_size(md)) >= outLength;
  if (ok) std::memcpy(out, block, outLength);
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

struct Protection {
  const EVP_MD* md = nullptr;
  const EVP_CIPHER* cipher = nullptr;
  size_t keyLength = 0;
  EVP_CIPHER_CTX* ctx = nullptr;
  unsigned char secret[EVP_MAX_MD_SIZE] = {};
  size_t secretLength = 0;
  unsigned char iv[12] = {};
  uint64_t seq = 0;

  ~Protection() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(secret, sizeof secret);
  }

  bool rekey(bool encrypt) {
    unsigned char key[32];
    bool ok = expandLabel(md, secret, secretLength, "key", key, keyLength) &&
              expandLabel(md, secret, secretLength, "iv", iv, sizeof iv);
    if (ok && !ctx) ok = (ctx = EVP_CIPHER_CTX_new()) != nullptr;
    ok = ok && EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    return ok;
  }
  // The next traffic secret (key update).
  bool update(bool encrypt) {
    unsigned char next[EVP_MAX_MD_SIZE];
    if (!expandLabel(md, secret, secretLength, "traffic upd", next, secretLength)) return false;
    std::memcpy(secret, next, secretLength);
    OPENSSL_cleanse(next, sizeof next);
    seq = 0;
    return rekey(encrypt);
  }
  void nonce(unsigned char out[12]) const {
    std::memcpy(out, iv, 12);
    for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
  }
};

}  // namespace

struct TlsChannel::State {
  int fd;
  SslPtr ssl;
  RecordSizer sizer;
  bool done = false;
  Error error;

  std::string out;  // protected bytes not yet sent
  size_t sent = 0;

  // After a takeover:
  std::unique_ptr<Protection> rd, wr;
  std::unique_ptr<unsigned char[]> in;  // received, only while bytes are in it
  size_t inStart = 0, inEnd = 0;
  size_t plainAt = 0, plainLeft = 0, recordEnd = 0;  // data of the opened record
  bool ended = false;

  State(int f, SslPtr s) : fd(f), ssl(std::move(s)), sizer(RecordSizerFor(ssl.get())) {}

  Io fail(std::string text) {
    error = MakeError(std::move(text));
    return Io::kFail;
  }
  Io failSsl(int result) {
    int e = SSL_get_error(ssl.get(), result);
    if (e == SSL_ERROR_WANT_READ) return Io::kWantRead;
    if (e == SSL_ERROR_WANT_WRITE) return Io::kWantWrite;
    if (e == SSL_ERROR_ZERO_RETURN) return Io::kEnd;
    int sys = errno;
    error = e == SSL_ERROR_SYSCALL && sys != 0 ? SysError("tls", sys)
                                               : MakeError(OpenSslErrorText("tls: unexpected end of stream"));
    ERR_clear_error();
    return Io::kFail;
  }

  // Replaces OpenSSL by the record layer of our own after a TLS 1.3
  // handshake, when everything it needs is known.
  void takeOver() {
    auto* t = static_cast<Takeover*>(SSL_get_ex_data(ssl.get(), takeoverIndex()));
    SSL_set_msg_callback(ssl.get(), nullptr);
    if (!t || SSL_version(ssl.get()) != TLS1_3_VERSION || SSL_has_pending(ssl.get())) return;
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl.get());
    uint16_t id = c ? SSL_CIPHER_get_protocol_id(c) : 0;
    const Fetched* f = fetched(id);
    if (!f) return;
    size_t keyLength = 0;
    for (const Suite& s : kSuites) {
      if (s.id == id) keyLength = s.keyLength;
    }
    size_t hashLength = static_cast<size_t>(EVP_MD_get_size(f->md));
    auto make = [&](int dir, bool encrypt) -> std::unique_ptr<Protection> {
      if (t->length[dir] != hashLength) return nullptr;
      auto p = std::make_unique<Protection>();
      p->md = f->md;
      p->cipher = f->cipher;
      p->keyLength = keyLength;
      std::memcpy(p->secret, t->secret[dir], hashLength);
      p->secretLength = hashLength;
      p->seq = t->after[dir];
      return p->rekey(encrypt) ? std::move(p) : nullptr;
    };
    auto r = make(0, false), w = make(1, true);
    if (!r || !w) return;
    rd = std::move(r);
    wr = std::move(w);
    ssl.reset();
  }

  // Appends one protected record of the given inner type.
  bool seal(const char* data, size_t len, unsigned char type) {
    size_t at = out.size();
    size_t length = len + 1 + kTag;
    out.resize(at + kHeader + length);
    auto* rec = reinterpret_cast<unsigned char*>(out.data() + at);
    rec[0] = SSL3_RT_APPLICATION_DATA;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = static_cast<unsigned char>(length >> 8);
    rec[4] = static_cast<unsigned char>(length);
    unsigned char* body = rec + kHeader;
    std::memcpy(body, data, len);
    body[len] = type;
    unsigned char nonce[12];
    wr->nonce(nonce);
    int outl = 0;
    bool ok = EVP_CipherInit_ex(wr->ctx, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
              EVP_CipherUpdate(wr->ctx, nullptr, &outl, rec, kHeader) == 1 &&
              EVP_CipherUpdate(wr->ctx, body, &outl, body, static_cast<int>(len + 1)) == 1 &&
              EVP_CipherFinal_ex(wr->ctx, body + len + 1, &outl) == 1 &&
              EVP_CIPHER_CTX_ctrl(wr->ctx, EVP_CTRL_AEAD_GET_TAG, kTag, body + len + 1) == 1;
    ++wr->seq;
    return ok;
  }

  // Opens the record at inStart into dst (in place when dst is null): its
  // inner type and data.
  Io open(size_t length, unsigned char* dst, unsigned char& type, size_t& plain) {
    unsigned char* rec = in.get() + inStart;
    unsigned char* body = rec + kHeader;
    unsigned char* to = dst ? dst : body;
    unsigned char nonce[12];
    rd->nonce(nonce);
    int outl = 0;
    int cipherLength = static_cast<int>(length - kTag);
    bool ok = EVP_CipherInit_ex(rd->ctx, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
              EVP_CipherUpdate(rd->ctx, nullptr, &outl, rec, kHeader) == 1 &&
              EVP_CipherUpdate(rd->ctx, to, &outl, body, cipherLength) == 1 &&
              EVP_CIPHER_CTX_ctrl(rd->ctx, EVP_CTRL_AEAD_SET_TAG, kTag, body + cipherLength) == 1 &&
              EVP_CipherFinal_ex(rd->ctx, to + cipherLength, &outl) == 1;
    ++rd->seq;
    if (!ok) return fail("tls: bad record MAC");
    size_t n = static_cast<size_t>(cipherLength);
    while (n > 0 && to[n - 1] == 0) --n;  // padding
    if (n == 0) return fail("tls: record without a content type");
    type = to[n - 1];
    plain = n - 1;
    if (plain > kMaxPlain) return fail("tls: record overflow");
    return Io::kDone;
  }

  // Post-handshake messages: tickets are of no use here, key updates are
  // followed (and answered when asked for).
  Io handshakeMessages(const unsigned char* p, size_t n) {
    while (n > 0) {
      if (n < 4) return fail("tls: fragmented post-handshake message");
      size_t length = static_cast<size_t>(p[1]) << 16 | static_cast<size_t>(p[2]) << 8 | p[3];
      if (n < 4 + length) return fail("tls: fragmented post-handshake message");
      if (p[0] == SSL3_MT_KEY_UPDATE) {
        if (length != 1 || p[4] > 1) return fail("tls: bad key update");
        if (!rd->update(false)) return fail(OpenSslErrorText("tls: key update failed"));
        if (p[4] == 1) {
          const char reply[5] = {SSL3_MT_KEY_UPDATE, 0, 0, 1, 0};
          if (!seal(reply, sizeof reply, SSL3_RT_HANDSHAKE) || !wr->update(true)) {
            return fail(OpenSslErrorText("tls: key update failed"));
          }
        }
      } else if (p[0] != SSL3_MT_NEWSESSION_TICKET) {
        return fail("tls: unexpected post-handshake message");
      }
      p += 4 + length;
      n -= 4 + length;
    }
    return Io::kDone;
  }

  void consumeRecord() {
    inStart = recordEnd;
    plainLeft = 0;
    if (inStart == inEnd) {
      in.reset();  // an idle connection holds no input buffer
      inStart = inEnd = 0;
    }
  }

  Io leanRead(char* buf, size_t len, size_t& n) {
    n = 0;
    if (ended) return Io::kEnd;
    for (;;) {
      if (plainLeft > 0) {
        size_t k = std::min(plainLeft, len - n);
        std::memcpy(buf + n, in.get() + plainAt, k);
        plainAt += k;
        plainLeft -= k;
        n += k;
        if (plainLeft == 0) consumeRecord();
        if (n == len) return Io::kDone;
        continue;
      }
      size_t have = inEnd - inStart;
      if (have >= kHeader) {
        const unsigned char* h = in.get() + inStart;
        size_t length = static_cast<size_t>(h[3]) << 8 | h[4];
        if (h[0] != SSL3_RT_APPLICATION_DATA || length < kTag + 1 || length > kMaxCipher) {
          return fail("tls: malformed record");
        }
        if (have >= kHeader + length) {
          unsigned char type;
          size_t plain;
          // Straight into the caller's buffer when the record fits there.
          auto* direct = len - n >= length - kTag ? reinterpret_cast<unsigned char*>(buf + n) : nullptr;
          if (open(length, direct, type, plain) == Io::kFail) return Io::kFail;
          recordEnd = inStart + kHeader + length;
          const unsigned char* body = direct ? direct : in.get() + inStart + kHeader;
          if (type == SSL3_RT_APPLICATION_DATA) {
            if (direct) {
              n += plain;
              consumeRecord();
              if (n == len) return Io::kDone;
            } else {
              plainAt = inStart + kHeader;
              plainLeft = plain;
              if (plain == 0) consumeRecord();
            }
            continue;
          }
          if (type == SSL3_RT_ALERT) {
            if (plain == 2 && body[1] == SSL3_AD_CLOSE_NOTIFY) {
              ended = true;
              consumeRecord();
              return n > 0 ? Io::kDone : Io::kEnd;
            }
            return fail("tls: alert " + std::to_string(plain == 2 ? body[1] : 0) + " from the peer");
          }
          if (type == SSL3_RT_HANDSHAKE) {
            if (handshakeMessages(body, plain) == Io::kFail) return Io::kFail;
            consumeRecord();
            continue;
          }
          return fail("tls: unexpected record type");
        }
      }
      if (n > 0) return Io::kDone;  // what is here first; the rest on the next call
      if (!in) {
        in.reset(new unsigned char[kInput]);
      } else if (inStart > 0) {
        std::memmove(in.get(), in.get() + inStart, have);
        inStart = 0;
        inEnd = have;
      }
      ssize_t got = recv(fd, in.get() + inEnd, kInput - inEnd, MSG_DONTWAIT);
      if (got > 0) {
        inEnd += static_cast<size_t>(got);
        continue;
      }
      if (got == 0) return fail("tls: end of stream without close_notify");
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (inEnd == inStart) {
          in.reset();
          inStart = inEnd = 0;
        }
        return Io::kWantRead;
      }
      if (errno != EINTR) {
        error = SysError("tls", errno);
        return Io::kFail;
      }
    }
  }
};

namespace {

// The write side of OpenSSL's BIO: the channel's output. The read side:
// the socket itself.
int bioWrite(BIO* b, const char* data, int len) {
  static_cast<TlsChannel::State*>(BIO_get_data(b))->out.append(data, static_cast<size_t>(len));
  return len;
}

int bioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = recv(static_cast<TlsChannel::State*>(BIO_get_data(b))->fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* channelMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ferrulink channel");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

void PrepareTakeover(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, keylog); }

TlsChannel::TlsChannel(int fd, SslPtr ssl) : s_(std::make_unique<State>(fd, std::move(ssl))) {
  BIO* bio = BIO_new(channelMethod());
  BIO_set_data(bio, s_.get());
  SSL_set_bio(s_->ssl.get(), bio, bio);
  auto* t = new Takeover;
  if (SSL_set_ex_data(s_->ssl.get(), takeoverIndex(), t) != 1) {
    delete t;
  } else {
    SSL_set_msg_callback(s_->ssl.get(), countRecords);
    SSL_set_msg_callback_arg(s_->ssl.get(), t);
  }
}

TlsChannel::~TlsChannel() = default;
TlsChannel::TlsChannel(TlsChannel&&) noexcept = default;
TlsChannel& TlsChannel::operator=(TlsChannel&&) noexcept = default;

bool TlsChannel::outputPending() const { return s_->sent < s_->out.size(); }
bool TlsChannel::handshakeDone() const { return s_->done; }
SSL* TlsChannel::ssl() const { return s_->ssl.get(); }
const Error& TlsChannel::error() const { return s_->error; }

TlsChannel::Io TlsChannel::handshake() {
  State& s = *s_;
  if (s.done) return Io::kDone;
  ERR_clear_error();
  int r = SSL_do_handshake(s.ssl.get());
  if (r != 1) return s.failSsl(r);
  s.done = true;
  s.takeOver();
  // TLS 1.2 stays with OpenSSL. From now on only reads read, so records
  // that arrive together may come in with one system call without hiding
  // any from the socket's readiness.
  if (s.ssl) SSL_set_read_ahead(s.ssl.get(), 1);
  return Io::kDone;
}

TlsChannel::Io TlsChannel::read(char* buf, size_t len, size_t& n) {
  State& s = *s_;
  n = 0;
  if (!s.done) {
    Io io = handshake();
    if (io != Io::kDone) return io;
  }
  if (s.rd) return s.leanRead(buf, len, n);
  ERR_clear_error();
  int r = SSL_read_ex(s.ssl.get(), buf, len, &n);
  return r == 1 ? Io::kDone : s.failSsl(r);
}

TlsChannel::Io TlsChannel::write(const char* data, size_t len, size_t& consumed) {
  State& s = *s_;
  consumed = 0;
  if (!s.done) {
    Io io = handshake();
    if (io != Io::kDone) return io;
  }
  while (consumed < len) {
    size_t chunk = std::min(len - consumed, s.sizer.Limit());
    size_t written = 0;
    if (s.wr) {
      chunk = std::min(chunk, kMaxPlain);
      // Room for the records' headers and tags too (a small record is
      // about 1.4 KB, its protection 22 bytes).
      if (s.out.empty()) s.out.reserve(std::min(len - consumed, size_t{256 * 1024}) * 33 / 32 + 64);
      if (!s.seal(data + consumed, chunk, SSL3_RT_APPLICATION_DATA)) {
        return s.fail(OpenSslErrorText("tls: encryption failed"));
      }
      written = chunk;
    } else {
      ERR_clear_error();
      int r = SSL_write_ex(s.ssl.get(), data + consumed, chunk, &written);
      if (r != 1) return s.failSsl(r);
    }
    s.sizer.Sent(written);
    consumed += written;
  }
  return Io::kDone;
}

TlsChannel::Io TlsChannel::flush() {
  State& s = *s_;
  while (s.sent < s.out.size()) {
    ssize_t n = send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      s.sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Io::kWantWrite;
    } else if (n < 0 && errno != EINTR) {
      s.error = SysError("tls", errno);
      return Io::kFail;
    }
  }
  std::string().swap(s.out);  // an idle connection keeps no output buffer
  s.sent = 0;
  return Io::kDone;
}

TlsChannel::Io TlsChannel::shutdown() {
  State& s = *s_;
  if (s.wr) {
    const char alert[2] = {SSL3_AL_WARNING, SSL3_AD_CLOSE_NOTIFY};
    return s.seal(alert, sizeof alert, SSL3_RT_ALERT) ? Io::kDone : s.fail("tls: encryption failed");
  }
  ERR_clear_error();
  // 0 is not a failure: close_notify is queued and the peer's not awaited.
  int r = SSL_shutdown(s.ssl.get());
  return r >= 0 ? Io::kDone : s.failSsl(r);
}

TlsChannel::Io TlsChannel::abort() {
  State& s = *s_;
  if (!s.wr) return Io::kFail;
  const char alert[2] = {SSL3_AL_FATAL, TLS1_AD_INTERNAL_ERROR};
  return s.seal(alert, sizeof alert, SSL3_RT_ALERT) ? Io::kDone : s.fail("tls: encryption failed");
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
