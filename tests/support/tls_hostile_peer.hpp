// A TLS 1.3 peer that completes a real handshake with OpenSSL and then
// writes records of its own making: for tests of a record layer's answers
// to what a well-behaved peer never sends.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "tunnel/tls_record.hpp"

namespace ferrulink::test {

// The application traffic secrets of connections made with a context
// (SSL app data points at one of these during the handshake).
struct LoggedSecrets {
  std::string client, server;
};

inline void LogSecrets(SSL_CTX* ctx) {
  SSL_CTX_set_keylog_callback(ctx, [](const SSL* ssl, const char* line) {
    auto* k = static_cast<LoggedSecrets*>(SSL_get_app_data(ssl));
    std::string_view text(line);
    std::string* to = text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")   ? &k->client
                      : text.starts_with("SERVER_TRAFFIC_SECRET_0 ") ? &k->server
                                                                     : nullptr;
    if (!k || !to) return;
    std::string_view hex = text.substr(text.rfind(' ') + 1);
    to->clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      to->push_back(static_cast<char>(HexValue(hex[i]) << 4 | HexValue(hex[i + 1])));
    }
  });
}

// Whatever the descriptor holds for us now, without waiting.
inline std::string ReadSome(int fd) {
  std::string got;
  char buf[16384];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class HostilePeer {
 public:
  // After a TLS 1.3 handshake on the blocking descriptor fd, in which the
  // peer wrote no record under the application keys.
  HostilePeer(int fd, SSL* ssl, const LoggedSecrets& secrets) : fd_(fd) {
    uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
    bool server = SSL_is_server(ssl) == 1;
    const std::string& mine = server ? secrets.server : secrets.client;
    const std::string& theirs = server ? secrets.client : secrets.server;
    auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    wr_ = tls13::Protection::make(suite, bytes(mine), mine.size(), 0, true);
    rd_ = tls13::Protection::make(suite, bytes(theirs), theirs.size(), 0, false);
  }
  bool ok() const { return wr_ && rd_; }

  // Records are queued in the order they are made (sealing advances the
  // sequence number), then sent together.
  // A sealed record: content, inner type, then `padding` zeros.
  void seal(std::string_view content, unsigned char type, size_t padding = 0) {
    std::string rec(tls13::kHeader + content.size() + 1 + padding + tls13::kTag, '\0');
    auto* p = reinterpret_cast<unsigned char*>(rec.data());
    std::memcpy(p + tls13::kHeader, content.data(), content.size());
    p[tls13::kHeader + content.size()] = type;
    if (wr_->seal(p, content.size() + 1 + padding)) queue_ += rec;
  }
  void data(std::string_view s) { seal(s, tls13::kApplicationData); }
  void alert(unsigned char level, unsigned char description) {
    const char a[2] = {static_cast<char>(level), static_cast<char>(description)};
    seal(std::string_view(a, 2), tls13::kAlert);
  }
  static std::string KeyUpdateMessage(bool requested) {
    return std::string("\x18\0\0\1", 4) + (requested ? '\1' : '\0');
  }
  // A KeyUpdate record; the records after it are sealed under the next key.
  void keyUpdate(bool requested) {
    seal(KeyUpdateMessage(requested), tls13::kHandshake);
    wr_->update();
  }
  void rekey() { wr_->update(); }
  // Data, then close_notify.
  void finish(std::string_view probe = "probe") {
    data(probe);
    alert(tls13::kWarning, 0);
  }
  // The queue as bytes, to add to or to tamper with.
  std::string& queued() { return queue_; }

  bool send() {
    size_t at = 0;
    while (at < queue_.size()) {
      ssize_t n = ::send(fd_, queue_.data() + at, queue_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    queue_.clear();
    return true;
  }

  // What the other side sent until its end of stream.
  struct Heard {
    std::string data;
    int alert = -1;  // the first alert other than close_notify
    bool closeNotify = false;
    int keyUpdates = 0;
    bool afterClose = false;  // a record after close_notify or an alert
    bool garbled = false;     // a record that did not open
    int error = 0;            // the read that ended it failed (a reset): its errno
  };
  Heard listen() {
    Heard h;
    std::string in;
    char buf[16384];
    for (int round = 0; round < 100000; ++round) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) h.error = errno;
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t at = 0;
    while (in.size() - at >= tls13::kHeader) {
      auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
      size_t length = static_cast<size_t>(p[3]) << 8 | p[4];
      if (in.size() - at < tls13::kHeader + length) break;
      at += tls13::kHeader + length;
      std::string plain(length > tls13::kTag ? length - tls13::kTag : 0, '\0');
      if (p[0] != tls13::kApplicationData || plain.empty() ||
          !rd_->open(p, length, reinterpret_cast<unsigned char*>(plain.data()))) {
        h.garbled = true;
        break;
      }
      if (h.closeNotify || h.alert >= 0) h.afterClose = true;
      while (!plain.empty() && plain.back() == '\0') plain.pop_back();
      if (plain.empty()) continue;
      unsigned char type = static_cast<unsigned char>(plain.back());
      plain.pop_back();
      if (type == tls13::kApplicationData) {
        h.data += plain;
      } else if (type == tls13::kAlert && plain.size() == 2) {
        if (plain[1] == 0) {
          h.closeNotify = true;
        } else if (h.alert < 0) {
          h.alert = static_cast<unsigned char>(plain[1]);
        }
      } else if (type == tls13::kHandshake && plain.size() >= 4 && plain[0] == tls13::kKeyUpdate) {
        ++h.keyUpdates;
        rd_->update();
      }
    }
    return h;
  }

 private:
  int fd_;
  std::unique_ptr<tls13::Protection> wr_, rd_;
  std::string queue_;
};

}  // namespace ferrulink::test
