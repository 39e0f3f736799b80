// Loopback sockets for the tunnel tests: every call has a bounded wait.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace ferrulink::test {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline void BoundWaits(int fd, int seconds = 10) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline socklen_t LoopbackAddr(bool v6, int port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof *a;
}

// A listener on a loopback port picked by the system; port is set.
inline Fd ListenLoopback(int& port, bool v6 = false, int backlog = 4096) {
  Fd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss;
  socklen_t len = LoopbackAddr(v6, 0, ss);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd.get(), backlog) != 0) return {};
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Connects, retrying while the port refuses (a tunnel's listener opens
// beside "Start successfully."), until the deadline.
inline Fd Dial(int port, bool v6 = false, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    Fd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    BoundWaits(fd.get());
    sockaddr_storage ss;
    socklen_t len = LoopbackAddr(v6, port, ss);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline Fd AcceptWithin(int listener, int ms = 10000) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return {};
  Fd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd) BoundWaits(fd.get());
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the end of stream, an error, limit bytes, or the socket's
// receive time-out; eof tells whether the stream ended cleanly.
inline std::string ReadUpTo(int fd, size_t limit, bool* eof = nullptr) {
  std::string out;
  char buf[65536];
  if (eof) *eof = false;
  while (out.size() < limit) {
    ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
    if (n == 0 && eof) *eof = true;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline std::string ReadToEnd(int fd, bool* eof = nullptr) { return ReadUpTo(fd, std::string::npos, eof); }

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The number of open descriptors of a process; with sockets, only those
// that are sockets (a worker's spare pipes are left out).
inline int OpenFds(pid_t pid, bool sockets = false) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    if (sockets && (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) < 0 ||
                    std::string_view(target).substr(0, 7) != "socket:")) {
      continue;
    }
    ++n;
  }
  closedir(d);
  return n;
}

// Waits until the process's count of descriptors (or of sockets) stops
// falling, or reaches floor; gives the count.
inline int SettledFds(pid_t pid, int floor = 0, bool sockets = false) {
  int last = OpenFds(pid, sockets), still = 0;
  for (int i = 0; i < 400 && still < 5 && last > floor; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    int now = OpenFds(pid, sockets);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// One tunnel "listen -> connect" in the configuration's JSON form.
// ---- the configuration: the one builder of every test's tunnels ----

// A side on loopback: its address and port, and any further keys.
inline nlohmann::json Side(int port, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json s = {{"address", "127.0.0.1"}, {"port", port}};
  s.update(extra);
  return s;
}

inline nlohmann::json TunnelOf(nlohmann::json listen, nlohmann::json connect) {
  return {{"listen", std::move(listen)}, {"connect", std::move(connect)}};
}

// A plain tunnel from listenAddr:listenPort to connectAddr:connectPort.
inline nlohmann::json TunnelOf(const std::string& listenAddr, int listenPort, const std::string& connectAddr,
                               int connectPort, int timeout = 0) {
  return TunnelOf({{"address", listenAddr}, {"port", listenPort}},
                  {{"address", connectAddr}, {"port", connectPort}, {"timeout", timeout}});
}

// The configuration's text: the tunnels (a list, or one tunnel: a braced
// list of one is taken as that one) and any top-level keys.
inline std::string ConfigOf(const nlohmann::json& tunnels, nlohmann::json top = nlohmann::json::object()) {
  top["tunnels"] = tunnels.is_array() ? tunnels : nlohmann::json::array({tunnels});
  return top.dump(2);
}

// The program in the foreground on a configuration written into dir.
inline Command ForegroundCommand(const TempDir& dir, const std::string& config,
                                 std::vector<std::string> extra = {"--mono"}) {
  Command cmd;
  cmd.argv = {ProgramPath(), "--foreground", "--config", dir.Write("ferrulink.json", config)};
  cmd.argv.insert(cmd.argv.end(), extra.begin(), extra.end());
  cmd.env = CleanEnv(dir.path());
  cmd.stdinNull = true;
  return cmd;
}

}  // namespace ferrulink::test
