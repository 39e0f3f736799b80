#include "tunnel/conn_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/build.hpp"
#include "base/text.hpp"
#include "console/status.hpp"
#include "tunnel/metrics.hpp"
#include "tunnel/tcp.hpp"
#include "tunnel/tls_settings.hpp"

namespace ferrulink {

std::string_view EndingName(Ending e) {
  static constexpr std::string_view kNames[] = {"client", "backend", "timeout", "handshake",
                                                "dial",   "reset",   "policy"};
  return kNames[static_cast<size_t>(e)];
}

TlsFacts ReadTlsFacts(SSL* ssl) {
  TlsFacts f;
  f.used = true;
  if (ssl == nullptr) return f;
  f.version = SSL_get_version(ssl);
  if (const char* c = SSL_get_cipher_name(ssl)) f.cipher = c;
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) f.sni = sni;
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
  if (alpn) f.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  // A client certificate on the listen side, the server's on the connect
  // side; only one that was verified.
  X509* peer = SSL_get0_peer_certificate(ssl);
  f.presented = peer != nullptr;
  f.verified = peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK && PeerChecked(ssl);
  if (f.verified) {
    if (char* s = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0)) {
      f.subject = s;
      OPENSSL_free(s);
    }
  }
  return f;
}

namespace {

// v in width digits at least, zeros in front; printf's formatting cost more
// than the rest of a line.
void appendNumber(std::string& out, uint64_t v, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 20);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

void appendValue(std::string& out, std::string_view v) {
  bool quote = v.empty();
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f) quote = true;
  }
  if (!quote) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    if (const char* e = ShortEscape(c)) {
      out += e;
    } else if (c < ' ' || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string LogValue(std::string_view v) {
  std::string out;
  appendValue(out, v);
  return out;
}

namespace {

void add(std::string& line, std::string_view key, std::string_view value, std::string_view prefix = {}) {
  line += ' ';
  line += prefix;
  line += key;
  line += '=';
  appendValue(line, value);
}

void addNumber(std::string& line, std::string_view key, uint64_t value) {
  line += ' ';
  line += key;
  line += '=';
  appendNumber(line, value, 1);
}

void addTls(std::string& line, std::string_view side, const std::unique_ptr<TlsFacts>& facts) {
  if (!facts || !facts->used) return;
  const TlsFacts& f = *facts;
  add(line, "_tls", f.version, side);
  add(line, "_cipher", f.cipher, side);
  if (!f.sni.empty()) add(line, "_sni", f.sni, side);
  if (!f.alpn.empty()) add(line, "_alpn", f.alpn, side);
  if (!f.subject.empty()) add(line, "_peer", f.subject, side);
}

std::string wallTime(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out;
  out.reserve(24);
  appendNumber(out, static_cast<uint64_t>(tm.tm_year + 1900), 4);
  out += '-';
  appendNumber(out, static_cast<uint64_t>(tm.tm_mon + 1), 2);
  out += '-';
  appendNumber(out, static_cast<uint64_t>(tm.tm_mday), 2);
  out += 'T';
  appendNumber(out, static_cast<uint64_t>(tm.tm_hour), 2);
  out += ':';
  appendNumber(out, static_cast<uint64_t>(tm.tm_min), 2);
  out += ':';
  appendNumber(out, static_cast<uint64_t>(tm.tm_sec), 2);
  out += '.';
  appendNumber(out, static_cast<uint64_t>(ms), 3);
  out += 'Z';
  return out;
}

// Seconds with three decimals, rounded to the nearest millisecond.
std::string seconds(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  uint64_t ms = us <= 0 ? 0 : (static_cast<uint64_t>(us) + 500) / 1000;
  std::string out;
  appendNumber(out, ms / 1000, 1);
  out += '.';
  appendNumber(out, ms % 1000, 3);
  return out;
}

}  // namespace

std::string AddressText(const asio::ip::tcp::endpoint& e) {
  if (!e.address().is_v4()) return JoinHostPort(e.address().to_string(), e.port());
  // By hand: inet_ntop's printf cost more than the rest of a log line.
  std::string out;
  out.reserve(21);
  const auto bytes = e.address().to_v4().to_bytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += '.';
    appendNumber(out, bytes[i], 1);
  }
  out += ':';
  appendNumber(out, e.port(), 1);
  return out;
}

TlsFacts* FactsFor(ConnRecord* r, bool listen) {
  if (!r || !ConnLogOn()) return nullptr;
  std::unique_ptr<TlsFacts>& side = listen ? r->listen : r->connect;
  side = std::make_unique<TlsFacts>();
  return side.get();
}

std::string FormatStartLine(const ConnRecord& r) {
  std::string line = "time=" + wallTime(r.wallStart) + " event=start";
  add(line, "tunnel", r.label ? *r.label : "");
  add(line, "client", r.client);
  add(line, "backend", r.backend);
  return line;
}

std::string FormatConnLine(const ConnRecord& r, std::chrono::steady_clock::duration duration) {
  std::string line;
  line.reserve(256);
  line += "time=";
  line += wallTime(r.wallStart + duration);
  add(line, "tunnel", r.label ? *r.label : "");
  add(line, "client", r.client);
  add(line, "backend", r.backend);
  addTls(line, "listen", r.listen);
  addTls(line, "connect", r.connect);
  addNumber(line, "up", r.up);
  addNumber(line, "down", r.down);
  add(line, "duration", seconds(duration));
  add(line, "end", EndingName(r.end));
  if (!r.reason.empty()) add(line, "reason", r.reason);
  return line;
}

Result<LogTarget> ParseLogTarget(const std::string& text) {
  LogTarget t;
  if (text == "syslog") {
    t.syslog = true;
    t.facility = LOG_DAEMON;
    return t;
  }
  if (text.rfind("syslog:", 0) == 0) {
    static constexpr std::pair<std::string_view, int> kFacilities[] = {
        {"daemon", LOG_DAEMON}, {"user", LOG_USER},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
        {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
        {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}, {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}};
    std::string_view name = std::string_view(text).substr(7);
    for (const auto& [n, f] : kFacilities) {
      if (n == name) {
        t.syslog = true;
        t.facility = f;
        return t;
      }
    }
    return MakeError("connection-log: unknown syslog facility \"" + std::string(name) + "\"");
  }
  if (text.empty() || text[0] != '/') {
    return MakeError("connection-log: not \"syslog\", \"syslog:FACILITY\" or an absolute path: \"" + text +
                     "\"");
  }
  t.path = text;
  return t;
}

namespace {

constexpr size_t kBatch = 256;
// After a short batch the writer waits this long before the next, so that
// under load lines go out in batches and a worker seldom has to wake it
// (woken for every line, it cost a sixth of a plain connection's time; each
// turn of the writer is a switch away from a worker on a shared core).
constexpr auto kLinger = std::chrono::milliseconds(20);

struct Line {
  std::string text;
  bool warn;
};

struct LogState {
  std::mutex m;
  std::condition_variable wake;
  std::deque<Line> queue;
  uint64_t pendingDrops = 0;  // dropped and not yet written
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> on{false};
  bool starts = false;
  LogTarget target;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Never destroyed: workers may log while the process ends.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

void openFile(LogState& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = open(s.target.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  struct stat st {};
  if (s.fd >= 0 && fstat(s.fd, &st) == 0) {
    s.dev = st.st_dev;
    s.ino = st.st_ino;
  }
}

// A file moved away (by logrotate) or removed is reopened at its path
// before the next write, so no signal and no copytruncate is needed.
void reopenIfMoved(LogState& s) {
  struct stat st {};
  if (s.fd < 0 || stat(s.target.path.c_str(), &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino) {
    openFile(s);
  }
}

void writeLines(LogState& s, std::deque<Line>& lines) {
  if (s.target.syslog) {
    for (const Line& l : lines) syslog(l.warn ? LOG_WARNING : LOG_INFO, "%s", l.text.c_str());
    return;
  }
  reopenIfMoved(s);
  if (s.fd < 0) return;
  std::string batch;
  for (const Line& l : lines) {
    batch += l.text;
    batch += '\n';
  }
  WriteFd(s.fd, batch);
}

void writerLoop() {
  LogState& s = state();
  std::deque<Line> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(s.m);
      s.wake.wait(hold, [&s] { return !s.queue.empty() || s.pendingDrops > 0; });
      // A bounded batch: what the writer holds is not counted as room.
      size_t take = std::min(s.queue.size(), kBatch);
      batch.insert(batch.end(), std::make_move_iterator(s.queue.begin()),
                   std::make_move_iterator(s.queue.begin() + static_cast<std::ptrdiff_t>(take)));
      s.queue.erase(s.queue.begin(), s.queue.begin() + static_cast<std::ptrdiff_t>(take));
      if (s.pendingDrops > 0) {
        // Where the lines went missing, between what came before and after.
        batch.push_back({"time=" + wallTime(std::chrono::system_clock::now()) +
                             " event=dropped lines=" + std::to_string(s.pendingDrops),
                         true});
        s.pendingDrops = 0;
      }
    }
    bool full = batch.size() >= kBatch;
    writeLines(s, batch);
    batch.clear();
    if (!full) std::this_thread::sleep_for(kLinger);
  }
}

}  // namespace

Err StartConnLog(const LogTarget& target, bool starts) {
  LogState& s = state();
  s.target = target;
  s.starts = starts;
  if (target.syslog) {
    openlog("ferrulink", LOG_PID | LOG_NDELAY, target.facility);
  } else {
    openFile(s);
    if (s.fd < 0) return SysError("connection-log: open " + target.path, errno);
  }
  try {
    std::thread(writerLoop).detach();
  } catch (const std::system_error& e) {
    return MakeError(std::string("connection-log: ") + e.what());
  }
  s.on.store(true, std::memory_order_release);
  return std::nullopt;
}

bool ConnLogOn() { return state().on.load(std::memory_order_relaxed); }
bool ConnLogStarts() { return ConnLogOn() && state().starts; }

void PushConnLine(std::string line, bool warn) {
  LogState& s = state();
  bool first;
  {
    std::lock_guard<std::mutex> hold(s.m);
    if (s.queue.size() >= kConnLogQueue) {
      ++s.pendingDrops;
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The writer waits only on an empty queue.
    first = s.queue.empty();
    s.queue.push_back({std::move(line), warn});
  }
  if (first) s.wake.notify_one();
}

uint64_t ConnLinesDropped() { return state().dropped.load(std::memory_order_relaxed); }

void FinishConn(std::unique_ptr<ConnRecord> r) {
  auto duration = std::chrono::steady_clock::now() - r->start;
  CountEnded(*r);
  if (!ConnLogOn()) return;
  bool warn = r->end != Ending::kClient && r->end != Ending::kBackend;
  PushConnLine(FormatConnLine(*r, duration), warn);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
