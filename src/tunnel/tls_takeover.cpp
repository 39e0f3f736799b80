#include "tunnel/tls_takeover.hpp"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/build.hpp"
#include "base/text.hpp"

namespace ferrulink {
namespace {

// ---- what the handshake leaves for a takeover ----

// Per connection during the handshake: the application traffic secrets
// (from the key log) and how many records each direction carried under
// them (the record sequence numbers).
struct HandshakeWatch {
  unsigned char secret[2][EVP_MAX_MD_SIZE] = {};  // [0] read, [1] write
  size_t length[2] = {0, 0};
  bool finished[2] = {false, false};
  uint64_t after[2] = {0, 0};
};

void freeHandshakeWatch(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (auto* w = static_cast<HandshakeWatch*>(ptr)) {
    OPENSSL_cleanse(w->secret, sizeof w->secret);
    delete w;
  }
}

int watchIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHandshakeWatch);
  return index;
}

// "LABEL <client random> <secret>", in hex.
void keylog(const SSL* ssl, const char* line) {
  auto* w = static_cast<HandshakeWatch*>(SSL_get_ex_data(ssl, watchIndex()));
  if (!w) return;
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
  std::string_view hex = text.substr(text.rfind(' ') + 1);
  if (hex.size() % 2 != 0 || hex.size() / 2 > sizeof w->secret[dir]) return;
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    w->secret[dir][i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  w->length[dir] = hex.size() / 2;
}

// Counts the records after each direction's Finished message.
void countRecords(int write, int, int type, const void* buf, size_t len, SSL*, void* arg) {
  auto* w = static_cast<HandshakeWatch*>(arg);
  int dir = write ? 1 : 0;
  if (type == SSL3_RT_HEADER) {
    if (w->finished[dir]) ++w->after[dir];
  } else if (type == SSL3_RT_HANDSHAKE && len > 0 &&
             static_cast<const unsigned char*>(buf)[0] == SSL3_MT_FINISHED) {
    w->finished[dir] = true;
    w->after[dir] = 0;
  }
}

// How many records at the end of output open under the write secret from
// sequence number 0 on; -1 when output is not a run of whole records or a
// record under that secret is followed by one that does not open.
long sealedUnder(uint16_t suite, const unsigned char* secret, size_t length, std::string_view output) {
  auto opener = tls13::Protection::make(suite, secret, length, 0, false);
  if (!opener) return -1;
  std::vector<unsigned char> scratch;
  long count = 0;
  auto* p = reinterpret_cast<const unsigned char*>(output.data());
  size_t left = output.size();
  while (left > 0) {
    if (left < tls13::kHeader) return -1;
    size_t n = static_cast<size_t>(p[3]) << 8 | p[4];
    if (left < tls13::kHeader + n) return -1;
    bool opens = false;
    if (p[0] == tls13::kApplicationData && n > tls13::kTag && n <= tls13::kMaxCipher) {
      scratch.resize(n);
      opens = opener->open(p, n, scratch.data());
    }
    if (opens) {
      ++count;
    } else if (count > 0) {
      return -1;
    }
    p += tls13::kHeader + n;
    left -= tls13::kHeader + n;
  }
  OPENSSL_cleanse(scratch.data(), scratch.size());
  return count;
}

}  // namespace

bool TakeoverTested() {
  unsigned long v = OpenSSL_version_num();
  return v >= 0x30000000UL && v < 0x30100000UL;  // 3.0.x
}

void PrepareTakeover(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, keylog); }

void WatchHandshake(SSL* ssl) {
  SSL_set_read_ahead(ssl, 0);
  auto* w = new HandshakeWatch;
  if (SSL_set_ex_data(ssl, watchIndex(), w) != 1) {
    delete w;
    return;
  }
  SSL_set_msg_callback(ssl, countRecords);
  SSL_set_msg_callback_arg(ssl, w);
}

std::optional<TrafficKeys> TakeKeys(SSL* ssl, std::string_view output) {
  auto* w = static_cast<HandshakeWatch*>(SSL_get_ex_data(ssl, watchIndex()));
  SSL_set_msg_callback(ssl, nullptr);
  if (!w || !TakeoverTested() || SSL_version(ssl) != TLS1_3_VERSION) return std::nullopt;
  // Nothing may be left inside OpenSSL: no byte read ahead, no record read
  // under the new keys, no closure or key update under way.
  if (SSL_get_read_ahead(ssl) != 0 || SSL_has_pending(ssl) || SSL_get_shutdown(ssl) != 0 ||
      SSL_get_key_update_type(ssl) != SSL_KEY_UPDATE_NONE ||
      SSL_get_early_data_status(ssl) == SSL_EARLY_DATA_ACCEPTED || !w->finished[0] || !w->finished[1] ||
      w->after[0] != 0) {
    return std::nullopt;
  }
  // A negotiated maximum fragment length (RFC 6066) bounds the records of
  // both directions, which OpenSSL's record layer keeps to.
  const SSL_SESSION* session = SSL_get0_session(ssl);
  if (!session || SSL_SESSION_get_max_fragment_length(session) != TLSEXT_max_fragment_length_DISABLED) {
    return std::nullopt;
  }
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  uint16_t suite = c ? SSL_CIPHER_get_protocol_id(c) : 0;
  size_t length = tls13::SecretLength(suite);
  if (length == 0 || w->length[0] != length || w->length[1] != length) return std::nullopt;
  if (sealedUnder(suite, w->secret[1], length, output) != static_cast<long>(w->after[1])) return std::nullopt;
  TrafficKeys keys;
  keys.read = tls13::Protection::make(suite, w->secret[0], length, 0, false);
  keys.write = tls13::Protection::make(suite, w->secret[1], length, w->after[1], true);
  if (!keys.read || !keys.write) return std::nullopt;
  return keys;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
