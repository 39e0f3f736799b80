#include "tunnel/metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/build.hpp"
#include "base/text.hpp"
#include "console/status.hpp"
#include "ferrulink_platform.h"
#include "tunnel/conn_log.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBounds = std::size(kLatencyBounds);
constexpr size_t kEndings = static_cast<size_t>(Ending::kCount);
constexpr size_t kFailures = static_cast<size_t>(HandshakeFailure::kCount);

// Written by one thread only: a load and a store, no locked instruction.
struct Cell {
  std::atomic<uint64_t> v{0};
  void add(uint64_t n) { v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t get() const { return v.load(std::memory_order_relaxed); }
};

struct Histogram {
  Cell buckets[kBounds];  // not cumulative; summed up when written
  Cell count, micros;
  void observe(Clock::duration d) {
    double s = std::chrono::duration<double>(d).count();
    for (size_t i = 0; i < kBounds; ++i) {
      if (s <= kLatencyBounds[i]) {
        buckets[i].add(1);
        break;
      }
    }
    count.add(1);
    micros.add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
  }
};

struct TunnelCounters {
  Cell accepted, ended[kEndings], dialFailures, handshakeFailures[kFailures], up, down;
  Histogram dial, handshake;
};

struct Registry {
  std::mutex m;  // taken once per thread, and by a scrape
  std::vector<std::unique_ptr<TunnelCounters[]>> blocks;
  std::vector<std::string> labels;
  std::atomic<bool> on{false};
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

thread_local TunnelCounters* tBlock = nullptr;

TunnelCounters* block(size_t tunnel) {
  Registry& r = registry();
  if (!r.on.load(std::memory_order_relaxed) || tunnel >= r.labels.size()) return nullptr;
  if (tBlock == nullptr) {
    std::lock_guard<std::mutex> hold(r.m);
    r.blocks.push_back(std::make_unique<TunnelCounters[]>(r.labels.size()));
    tBlock = r.blocks.back().get();
  }
  return &tBlock[tunnel];
}

}  // namespace

HandshakeFailure ClassifyHandshakeFailure(std::string_view reason) {
  std::string r = ToLowerAscii(reason);
  auto has = [&r](std::string_view w) { return r.find(w) != std::string::npos; };
  if (has("timeout") || has("timed out")) return HandshakeFailure::kTimeout;
  if (has("certificate") || has("verify")) return HandshakeFailure::kCertificate;
  if (has("no shared cipher") || has("no_shared_cipher") || has("no suitable") || has("handshake failure"))
    return HandshakeFailure::kNoSharedCipher;
  if (has("version")) return HandshakeFailure::kProtocolVersion;
  if (has("unexpected end") || has("eof") || has("reset") || has("broken pipe") || has("closed"))
    return HandshakeFailure::kClosed;
  return HandshakeFailure::kOther;
}

void SetupMetrics(const std::vector<std::string>& tunnelLabels) {
  Registry& r = registry();
  r.labels = tunnelLabels;
  r.on.store(true, std::memory_order_release);
}

bool MetricsOn() { return registry().on.load(std::memory_order_relaxed); }

void CountAccepted(size_t tunnel) {
  if (TunnelCounters* c = block(tunnel)) c->accepted.add(1);
}

void CountDial(size_t tunnel, Clock::duration took, bool failed) {
  TunnelCounters* c = block(tunnel);
  if (!c) return;
  if (failed) {
    c->dialFailures.add(1);
  } else {
    c->dial.observe(took);
  }
}

void CountHandshake(size_t tunnel, Clock::duration took, const Err& failure, bool timedOut) {
  TunnelCounters* c = block(tunnel);
  if (!c) return;
  if (timedOut) {
    c->handshakeFailures[static_cast<size_t>(HandshakeFailure::kTimeout)].add(1);
  } else if (failure) {
    c->handshakeFailures[static_cast<size_t>(ClassifyHandshakeFailure(failure->text))].add(1);
  } else {
    c->handshake.observe(took);
  }
}

void CountEnded(const ConnRecord& rec) {
  TunnelCounters* c = block(rec.tunnel);
  if (!c) return;
  c->ended[static_cast<size_t>(rec.end)].add(1);
  c->up.add(rec.up);
  c->down.add(rec.down);
}

namespace {

constexpr std::string_view kFailureNames[] = {"certificate", "no_shared_cipher", "version",
                                              "timeout",     "closed",           "other"};

// A label value: backslash, quote and line feed escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string seconds(uint64_t micros) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(micros / 1000000),
                static_cast<unsigned long long>(micros % 1000000));
  return buf;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, std::string_view name, const std::string& labels, std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

struct Sums {
  uint64_t accepted = 0, ended[kEndings] = {}, dialFailures = 0, failures[kFailures] = {}, up = 0, down = 0;
  struct H {
    uint64_t buckets[kBounds] = {}, count = 0, micros = 0;
    void add(const Histogram& h) {
      for (size_t i = 0; i < kBounds; ++i) buckets[i] += h.buckets[i].get();
      count += h.count.get();
      micros += h.micros.get();
    }
  } dial, handshake;
};

void writeHistogram(std::string& out, std::string_view name, const std::string& labels, const Sums::H& h) {
  uint64_t cumulative = 0;
  std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < kBounds; ++i) {
    cumulative += h.buckets[i];
    sample(out, bucket, labels + ",le=\"" + number(kLatencyBounds[i]) + "\"", std::to_string(cumulative));
  }
  sample(out, bucket, labels + ",le=\"+Inf\"", std::to_string(h.count));
  sample(out, std::string(name) + "_sum", labels, seconds(h.micros));
  sample(out, std::string(name) + "_count", labels, std::to_string(h.count));
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    if (n > 0) --n;  // the directory's own
  }
  return n;
}

uint64_t residentBytes() {
  unsigned long long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::string MetricsText() {
  Registry& r = registry();
  std::vector<Sums> sums(r.labels.size());
  {
    std::lock_guard<std::mutex> hold(r.m);
    for (const auto& b : r.blocks) {
      for (size_t t = 0; t < sums.size(); ++t) {
        const TunnelCounters& c = b[t];
        Sums& s = sums[t];
        s.accepted += c.accepted.get();
        for (size_t i = 0; i < kEndings; ++i) s.ended[i] += c.ended[i].get();
        s.dialFailures += c.dialFailures.get();
        for (size_t i = 0; i < kFailures; ++i) s.failures[i] += c.handshakeFailures[i].get();
        s.up += c.up.get();
        s.down += c.down.get();
        s.dial.add(c.dial);
        s.handshake.add(c.handshake);
      }
    }
  }
  std::vector<std::string> tl;
  for (const std::string& l : r.labels) tl.push_back("tunnel=\"" + labelValue(l) + "\"");
  std::string out;
  header(out, "ferrulink_connections_accepted_total", "counter", "Connections accepted.");
  for (size_t t = 0; t < sums.size(); ++t)
    sample(out, "ferrulink_connections_accepted_total", tl[t], std::to_string(sums[t].accepted));
  header(out, "ferrulink_connections_active", "gauge", "Connections accepted and not yet ended.");
  for (size_t t = 0; t < sums.size(); ++t) {
    uint64_t ended = 0;
    for (uint64_t e : sums[t].ended) ended += e;
    // Counted on different threads: a scrape may see an end before its accept.
    uint64_t active = sums[t].accepted > ended ? sums[t].accepted - ended : 0;
    sample(out, "ferrulink_connections_active", tl[t], std::to_string(active));
  }
  header(out, "ferrulink_connections_ended_total", "counter", "Connections ended, by how they ended.");
  for (size_t t = 0; t < sums.size(); ++t) {
    for (size_t i = 0; i < kEndings; ++i) {
      sample(out, "ferrulink_connections_ended_total",
             tl[t] + ",end=\"" + std::string(EndingName(static_cast<Ending>(i))) + "\"",
             std::to_string(sums[t].ended[i]));
    }
  }
  header(out, "ferrulink_dial_failures_total", "counter", "Backend dials that failed or timed out.");
  for (size_t t = 0; t < sums.size(); ++t)
    sample(out, "ferrulink_dial_failures_total", tl[t], std::to_string(sums[t].dialFailures));
  header(out, "ferrulink_handshake_failures_total", "counter",
         "Listen-side TLS handshakes that failed, by reason.");
  for (size_t t = 0; t < sums.size(); ++t) {
    for (size_t i = 0; i < kFailures; ++i) {
      sample(out, "ferrulink_handshake_failures_total",
             tl[t] + ",reason=\"" + std::string(kFailureNames[i]) + "\"",
             std::to_string(sums[t].failures[i]));
    }
  }
  header(out, "ferrulink_bytes_total", "counter", "Bytes relayed by ended connections, by direction.");
  for (size_t t = 0; t < sums.size(); ++t) {
    sample(out, "ferrulink_bytes_total", tl[t] + ",direction=\"up\"", std::to_string(sums[t].up));
    sample(out, "ferrulink_bytes_total", tl[t] + ",direction=\"down\"", std::to_string(sums[t].down));
  }
  header(out, "ferrulink_dial_seconds", "histogram",
         "Time of successful backend dials (TLS: with the handshake).");
  for (size_t t = 0; t < sums.size(); ++t) writeHistogram(out, "ferrulink_dial_seconds", tl[t], sums[t].dial);
  header(out, "ferrulink_handshake_seconds", "histogram", "Time of successful listen-side TLS handshakes.");
  for (size_t t = 0; t < sums.size(); ++t)
    writeHistogram(out, "ferrulink_handshake_seconds", tl[t], sums[t].handshake);

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  header(out, "ferrulink_open_fds", "gauge", "Descriptors in use.");
  sample(out, "ferrulink_open_fds", "", std::to_string(openDescriptors()));
  header(out, "ferrulink_max_fds", "gauge", "The descriptor limit.");
  sample(out, "ferrulink_max_fds", "",
         lim.rlim_cur == RLIM_INFINITY ? "+Inf" : std::to_string(static_cast<uint64_t>(lim.rlim_cur)));
  header(out, "ferrulink_resident_memory_bytes", "gauge", "Resident memory.");
  sample(out, "ferrulink_resident_memory_bytes", "", std::to_string(residentBytes()));
  header(out, "ferrulink_workers", "gauge", "Worker threads.");
  sample(out, "ferrulink_workers", "", std::to_string(WorkerCount()));
  header(out, "ferrulink_dropped_warnings_total", "counter",
         "Warnings dropped because standard error could not keep up.");
  sample(out, "ferrulink_dropped_warnings_total", "", std::to_string(WarningsDropped()));
  header(out, "ferrulink_dropped_log_lines_total", "counter",
         "Connection log lines dropped on a full queue.");
  sample(out, "ferrulink_dropped_log_lines_total", "", std::to_string(ConnLinesDropped()));
  header(out, "ferrulink_build_info", "gauge", "The version and build number.");
  sample(out, "ferrulink_build_info",
         "version=\"" + std::string(kVersion) + "\",build=\"" + std::to_string(BuildNumber()) + "\"", "1");
  return out;
}

namespace {

constexpr size_t kMaxRequest = 8192;
constexpr int kRequestMillis = 2000;

// Reads a request head within kRequestMillis and kMaxRequest bytes: empty
// when it did not come whole.
std::string readHead(int fd) {
  std::string head;
  auto deadline = Clock::now() + std::chrono::milliseconds(kRequestMillis);
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || head.size() > kMaxRequest) return {};
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

void answer(int fd) {
  std::string head = readHead(fd);
  if (head.empty()) return;
  std::string_view line(head);
  line = line.substr(0, line.find_first_of("\r\n"));
  std::string status = "404 Not Found", type = "text/plain", body = "not found\n";
  if (line.rfind("GET ", 0) == 0) {
    std::string_view target = line.substr(4);
    target = target.substr(0, target.find(' '));
    if (target == "/metrics" || target.rfind("/metrics?", 0) == 0) {
      status = "200 OK";
      type = "text/plain; version=0.0.4; charset=utf-8";
      body = MetricsText();
    }
  }
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                      body;
  timeval tv{kRequestMillis / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t at = 0;
  while (at < reply.size()) {
    ssize_t n = send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// One request at a time: a scrape is rare, and a slow client is cut.
void serveLoop(int listener) {
  for (;;) {
#if FERRULINK_HAVE_ACCEPT4
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(100000);
      continue;
    }
    answer(fd);
    close(fd);
  }
}

Result<int> listenOn(const std::string& address) {
  if (address.rfind("unix:", 0) == 0) {
    std::string path = address.substr(5);
    sockaddr_un sa{};
    if (path.empty() || path.size() >= sizeof sa.sun_path)
      return MakeError("metrics: bad socket path \"" + path + "\"");
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    // A socket left by an earlier run is replaced; any other file is not.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("metrics: socket", errno);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
      int e = errno;
      close(fd);
      return SysError("metrics: listen " + address, e);
    }
    return fd;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return MakeError("metrics: not HOST:PORT or unix:/path: \"" + address + "\"");
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int e = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); e != 0) {
    return MakeError("metrics: " + address + ": " + gai_strerror(e));
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0) {
    int e = errno;
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return SysError("metrics: listen " + address, e);
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

Err StartMetricsListener(const std::string& address) {
  Result<int> fd = listenOn(address);
  if (!fd) return fd.error();
  try {
    std::thread(serveLoop, fd.value()).detach();
  } catch (const std::system_error& e) {
    close(fd.value());
    return MakeError(std::string("metrics: ") + e.what());
  }
  return std::nullopt;
}

void StartObserving(const Config& config, bool mono) {
  if (config.ConnectionLog) {
    Result<LogTarget> target = ParseLogTarget(*config.ConnectionLog);
    Err err = target ? StartConnLog(target.value(), config.ConnectionLogStart.value_or(false)) : target.err();
    Warn(err, mono, "Failed to start the connection log: %s.");
  }
  if (config.Metrics) {
    std::vector<std::string> labels;
    if (config.Tunnels) {
      for (const Tunnel& t : *config.Tunnels) labels.push_back(t.Name());
    }
    SetupMetrics(labels);
    Warn(StartMetricsListener(*config.Metrics), mono, "Failed to start the metrics listener: %s.");
  }
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
