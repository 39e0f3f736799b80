// The record layer after a handshake, in both roles, with fixed keys: the
// input is a script of records that the target seals with the peer's key
// (so that they open and reach the parsers), raw bytes, tampered records,
// and writes and close_notify of the channel's own.
//
// Checked beyond crashes, leaks and hangs: every byte handed over is the
// next byte of data the script sealed; everything the channel sends opens
// in order under its key (its key updates followed), and nothing comes
// after its alert or close_notify.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tunnel/tls_channel.hpp"
#include "tunnel/tls_record.hpp"

using namespace ferrulink;
using Io = TlsChannel::Io;

namespace {

constexpr uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};

void require(bool ok) {
  if (!ok) std::abort();
}

std::unique_ptr<tls13::Protection> keys(uint16_t suite, unsigned char fill, bool encrypt) {
  unsigned char secret[48];
  std::memset(secret, fill, sizeof secret);
  return tls13::Protection::make(suite, secret, tls13::SecretLength(suite), 0, encrypt);
}

std::string seal(tls13::Protection& p, const std::string& content, unsigned char type, size_t padding) {
  std::string rec(tls13::kHeader + content.size() + 1 + padding + tls13::kTag, '\0');
  auto* r = reinterpret_cast<unsigned char*>(rec.data());
  std::memcpy(r + tls13::kHeader, content.data(), content.size());
  r[tls13::kHeader + content.size()] = type;
  return p.seal(r, content.size() + 1 + padding) ? rec : std::string();
}

// Opens what the channel sent: the data it wrote, or a failure.
struct Listener {
  std::unique_ptr<tls13::Protection> rd;
  std::string in, data;
  bool closed = false;

  void take(const char* p, size_t n) {
    in.append(p, n);
    size_t at = 0;
    while (in.size() - at >= tls13::kHeader) {
      auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
      size_t length = static_cast<size_t>(h[3]) << 8 | h[4];
      if (in.size() - at < tls13::kHeader + length) break;
      require(!closed);  // nothing after an alert
      std::string plain(length - tls13::kTag, '\0');
      require(h[0] == tls13::kApplicationData && length > tls13::kTag &&
              rd->open(h, length, reinterpret_cast<unsigned char*>(plain.data())));
      while (!plain.empty() && plain.back() == '\0') plain.pop_back();
      require(!plain.empty());
      unsigned char type = static_cast<unsigned char>(plain.back());
      plain.pop_back();
      if (type == tls13::kApplicationData) {
        data += plain;
      } else if (type == tls13::kAlert) {
        require(plain.size() == 2);
        closed = true;
      } else {
        require(type == tls13::kHandshake && plain.size() == 5 && plain[0] == tls13::kKeyUpdate &&
                plain[4] == 0);
        require(rd->update());
      }
      at += tls13::kHeader + length;
    }
    in.erase(0, at);
  }
};

}  // namespace

// Byte 0: role and suite. Then steps: an op byte, a 2-byte length, that
// many bytes. Ops (low 3 bits): 0 sealed record (first byte its inner
// type, the rest its content), 1 the same and then the peer's key moves on
// (as after its KeyUpdate), 2 raw bytes, 3 sealed with padding (op >> 3 in
// units of 64), 4 sealed with one bit flipped, 5 the channel writes the
// bytes, 6 the channel sends close_notify, 7 sealed application data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool server = data[0] & 1;
  uint16_t suite = kSuites[(data[0] >> 1) % 3];
  TrafficKeys k{keys(suite, 0x11, false), keys(suite, 0x22, true)};
  auto peer = keys(suite, 0x11, true);
  Listener heard;
  heard.rd = keys(suite, 0x22, false);
  require(k.read && k.write && peer && heard.rd);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  TlsChannel channel(sv[0], std::move(k), server);
  channel.setRekeyInterval(3);

  std::string sealedData, written, delivered;
  bool ended = false, closeSent = false;
  char buf[20000];
  auto drain = [&] {
    for (;;) {
      ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      heard.take(buf, static_cast<size_t>(n));
    }
  };
  auto flush = [&] {
    for (int i = 0; i < 1000 && channel.outputPending(); ++i) {
      if (channel.flush() == Io::kFail) return;
      drain();
    }
  };
  // Reads until the channel waits or ends.
  auto pump = [&] {
    for (int i = 0; i < 100000 && !ended; ++i) {
      size_t n = 0;
      Io io = channel.read(buf, sizeof buf, n);
      flush();
      if (io == Io::kDone) {
        delivered.append(buf, n);
        require(delivered.size() <= sealedData.size() &&
                std::memcmp(delivered.data(), sealedData.data(), delivered.size()) == 0);
      } else if (io == Io::kEnd || io == Io::kFail) {
        ended = true;
      } else if (io == Io::kWantRead) {
        return;
      }
    }
  };
  auto sendAll = [&](const std::string& bytes) {
    size_t at = 0;
    for (int i = 0; i < 100000 && at < bytes.size(); ++i) {
      ssize_t n = send(sv[1], bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) at += static_cast<size_t>(n);
      pump();
      drain();
    }
  };

  size_t at = 1;
  while (at + 3 <= size && !ended) {
    unsigned char op = data[at];
    size_t len = std::min<size_t>(static_cast<size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    std::string bytes(reinterpret_cast<const char*>(data + at + 3), len);
    at += 3 + len;
    unsigned kind = op & 7;
    if (kind == 2) {
      sendAll(bytes);
    } else if (kind == 5) {
      size_t used = 0;
      if (!closeSent && channel.write(bytes.data(), bytes.size(), used) == Io::kDone) written += bytes;
      flush();
    } else if (kind == 6) {
      if (channel.shutdown() == Io::kDone) closeSent = true;
      flush();
    } else {
      unsigned char type = tls13::kApplicationData;
      if (kind != 7 && !bytes.empty()) {
        type = static_cast<unsigned char>(bytes[0]);
        bytes.erase(0, 1);
      }
      if (bytes.size() > tls13::kMaxPlain + 1) bytes.resize(tls13::kMaxPlain + 1);
      size_t padding = kind == 3 ? (op >> 3) * 64 : 0;
      if (bytes.size() + 1 + padding + tls13::kTag > tls13::kMaxCipher) padding = 0;
      std::string rec = seal(*peer, bytes, type, padding);
      if (rec.empty()) continue;
      if (kind == 4) rec[tls13::kHeader + (len * 7) % (rec.size() - tls13::kHeader)] ^= 1;
      // The inner type is the last byte that is not zero (RFC 8446 5.4).
      std::string inner = bytes + static_cast<char>(type);
      while (!inner.empty() && inner.back() == '\0') inner.pop_back();
      if (!inner.empty() && inner.back() == tls13::kApplicationData)
        sealedData += inner.substr(0, inner.size() - 1);
      sendAll(rec);
      if (kind == 1) require(peer->update());
    }
  }
  shutdown(sv[1], SHUT_WR);
  pump();
  flush();
  drain();
  // What the channel wrote arrived whole and in order, before any alert.
  require(heard.data.size() <= written.size() && written.compare(0, heard.data.size(), heard.data) == 0);
  if (!heard.closed) require(heard.data == written);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
