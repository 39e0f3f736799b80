// The connection log: one line per connection when it ends, in key=value
// form, handed to a writer thread of its own through a bounded queue, so
// that no worker ever waits on syslog or a disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace ferrulink {

// How a connection ended; the names are those of the log line's end=.
enum class Ending : uint8_t {
  kClient,     // the client ended its stream first
  kBackend,    // the backend ended its stream first
  kTimeout,    // a dial or a handshake ran out of time
  kHandshake,  // a TLS handshake failed (either side)
  kDial,       // the backend could not be reached
  kReset,      // a read or write failed: a reset, or keep-alive giving up
  kPolicy,     // refused by a rule of the configuration
  kCount
};
std::string_view EndingName(Ending e);

// What a handshake decided on one TLS side, read before the relay starts
// (a taken-over channel has no OpenSSL object any more).
struct TlsFacts {
  std::string version, cipher, sni, alpn, subject;
  bool used = false;
  bool presented = false;  // the peer sent a certificate
  bool verified = false;   // and it verified (subject is then set)
};
TlsFacts ReadTlsFacts(SSL* ssl);

// The facts of one connection, made at its accept only while the log or
// the metrics are on.
struct ConnRecord {
  size_t tunnel = 0;                   // index for the metrics
  const std::string* label = nullptr;  // the tunnel's label, alive as long as the tunnel
  std::chrono::system_clock::time_point wallStart;
  std::chrono::steady_clock::time_point start;
  asio::ip::tcp::endpoint peer;  // as the accept gave it
  std::string client, backend;
  std::unique_ptr<TlsFacts> listen, connect;  // TLS sides, while the log is on
  uint64_t up = 0, down = 0;                  // client to backend, backend to client
  Ending end = Ending::kClient;
  std::string reason;
};

// "host:port" of an address, "[host]:port" for IPv6, as the log shows it.
std::string AddressText(const asio::ip::tcp::endpoint& e);

// Where a TLS side's handshake writes its facts (listen or connect side):
// null without a record or while the log is off.
TlsFacts* FactsFor(ConnRecord* r, bool listen);

// The line of a connection's start (no line feed), when the log has them.
std::string FormatStartLine(const ConnRecord& r);

// The line for a record (no line feed), ended duration after its start.
// Values with a blank, a quote, a backslash, '=' or a control character,
// and empty ones, are quoted; inside quotes \" \\ \n \r \t and \xHH.
std::string FormatConnLine(const ConnRecord& r, std::chrono::steady_clock::duration duration);
// The key=value text of one value, quoted when it needs to be.
std::string LogValue(std::string_view v);

// The destination: "syslog", "syslog:FACILITY" or an absolute file path.
struct LogTarget {
  bool syslog = false;
  int facility = 0;
  std::string path;
};
Result<LogTarget> ParseLogTarget(const std::string& text);

// Starts the writer (once); lines pushed before are dropped. starts: a
// line when a connection starts, too.
Err StartConnLog(const LogTarget& target, bool starts = false);
bool ConnLogOn();
bool ConnLogStarts();
// Queues a line; with kConnLogQueue lines waiting it is dropped and
// counted, and the count is written as a line of its own as soon as there
// is room. warn: a failure ending (a warning priority in syslog).
void PushConnLine(std::string line, bool warn);
uint64_t ConnLinesDropped();

inline constexpr size_t kConnLogQueue = 4096;

// Ends a connection's record: counts it in the metrics and logs its line.
void FinishConn(std::unique_ptr<ConnRecord> r);

}  // namespace ferrulink
