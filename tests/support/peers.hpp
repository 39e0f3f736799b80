// Peers of the program's tunnels for the end-to-end tests: connection ends
// that speak plain TCP or TLS over a loopback socket, the first flights of a
// TLS handshake as raw bytes, and the configuration's JSON pieces. Every
// read and write is bounded by the socket's time-outs (BoundWaits).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/tunnel_net.hpp"
#include "tunnel/tls_settings.hpp"

namespace ferrulink::test {

// One end of a connection: a socket, with TLS over it when ssl is set.
struct End {
  Fd fd;
  SslPtr ssl;

  explicit operator bool() const { return static_cast<bool>(fd); }

  bool Send(const std::string& data) {
    if (!ssl) return SendAll(fd.get(), data);
    if (data.empty()) return true;
    bool ok =
        SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    ERR_clear_error();
    return ok;
  }

  // Up to n bytes; fewer when the stream ends, fails or times out.
  std::string Recv(size_t n) {
    if (!ssl) return ReadUpTo(fd.get(), n);
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      int r = SSL_read(ssl.get(), buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    ERR_clear_error();
    return out;
  }

  // Reads until the peer ends the stream or the connection fails (true),
  // or the receive time-out passes (false). What was read goes to got.
  bool Ends(std::string* got = nullptr) {
    char buf[16384];
    for (;;) {
      long r = ssl ? SSL_read(ssl.get(), buf, sizeof buf) : recv(fd.get(), buf, sizeof buf, 0);
      if (r > 0) {
        if (got) got->append(buf, static_cast<size_t>(r));
        continue;
      }
      bool timedOut = ssl ? SSL_get_error(ssl.get(), static_cast<int>(r)) == SSL_ERROR_WANT_READ
                          : r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      ERR_clear_error();
      return !timedOut;
    }
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger hard{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd.reset();
    ssl.reset();
  }
};

inline SslCtxPtr TestTlsContext(bool server) {
  return SslCtxPtr(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
}

// A TLS client that does not check the server.
inline SslCtxPtr TrustingClient() { return TestTlsContext(false); }

// A TLS server with a certificate chain file (leaf first) and its key.
inline SslCtxPtr ServerWith(const std::string& chainFile, const std::string& keyFile) {
  SslCtxPtr ctx = TestTlsContext(true);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), chainFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    return {};
  }
  return ctx;
}

// Puts TLS over an open end and runs the handshake; the end loses its TLS
// when the handshake fails.
inline bool Secure(End& end, SSL_CTX* ctx, bool server) {
  end.ssl.reset(SSL_new(ctx));
  SSL_set_fd(end.ssl.get(), end.fd.get());
  bool ok = (server ? SSL_accept(end.ssl.get()) : SSL_connect(end.ssl.get())) == 1;
  ERR_clear_error();
  if (!ok) end.ssl.reset();
  return ok;
}

// A TLS client's first flight, and the server's answer to it, as the bytes
// on the wire; made between two in-memory peers.
struct Flights {
  std::string clientHello, serverHello;
};

inline std::string DrainBio(BIO* bio) {
  std::string out;
  char buf[4096];
  for (int n; (n = BIO_read(bio, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

inline Flights MakeFlights(SSL_CTX* server, const std::string& clientHello = "") {
  Flights f;
  SslCtxPtr clientCtx = TrustingClient();
  SslPtr c(SSL_new(clientCtx.get())), s(SSL_new(server));
  BIO* cOut = BIO_new(BIO_s_mem());
  SSL_set_bio(c.get(), BIO_new(BIO_s_mem()), cOut);
  BIO* sIn = BIO_new(BIO_s_mem());
  BIO* sOut = BIO_new(BIO_s_mem());
  SSL_set_bio(s.get(), sIn, sOut);
  SSL_connect(c.get());
  f.clientHello = clientHello.empty() ? DrainBio(cOut) : clientHello;
  BIO_write(sIn, f.clientHello.data(), static_cast<int>(f.clientHello.size()));
  SSL_accept(s.get());
  f.serverHello = DrainBio(sOut);
  ERR_clear_error();
  return f;
}

// One whole TLS record read from a socket (the header says its length).
inline std::string RecvRecord(int fd) {
  std::string header = ReadUpTo(fd, 5);
  if (header.size() < 5) return header;
  size_t length =
      static_cast<size_t>(static_cast<unsigned char>(header[3]) << 8 | static_cast<unsigned char>(header[4]));
  return header + ReadUpTo(fd, length);
}

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Waits until the child's standard error holds needle n times.
inline bool WaitForErrCount(Child& child, const std::string& needle, size_t n,
                            std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (CountOf(child.err(), needle) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    child.WaitForErr("\x01", std::chrono::milliseconds(50));  // collects what was written
  }
  return true;
}

// Whether something listens on the loopback port, from the kernel's table,
// so that asking opens no connection.
inline bool Listening(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

inline bool WaitListening(int port, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!Listening(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The openssl command or curl, to its end: input (or nothing) on standard
// input; killed at the time limit.
inline Outcome RunTool(std::vector<std::string> argv, const std::string& input = "",
                       std::chrono::milliseconds within = std::chrono::seconds(15)) {
  Command c;
  c.argv = std::move(argv);
  c.inheritEnv = true;
  c.input = input;
  c.stdinNull = input.empty();
  c.timeout = within;
  return Run(c);
}

inline std::string Label(int listenPort, int connectPort) {
  return "<127.0.0.1:" + std::to_string(listenPort) + " -> 127.0.0.1:" + std::to_string(connectPort) + ">";
}

}  // namespace ferrulink::test
