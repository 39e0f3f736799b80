// Worker starvation by one TLS connection: a tunnel confined to one core
// (so one worker) relays a victim connection and a flooding one side by
// side. The flooder completes a real TLS 1.3 handshake and then writes
// records that carry (almost) no data: key updates that ask for a reply,
// or runs of empty records. The victim makes 64-byte round trips
// meanwhile; its longest round trip is the stall the flood caused.
//
//   starve FERRULINK [SECONDS]
//
// Needs the openssl command (a throwaway certificate) and taskset.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "tunnel/tls_record.hpp"

using namespace ferrulink;
using Clock = std::chrono::steady_clock;

namespace {

int listenAny(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 64) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Secrets {
  std::string client, server;
};

void keylog(const SSL* ssl, const char* line) {
  auto* s = static_cast<Secrets*>(SSL_get_app_data(ssl));
  std::string_view text(line);
  std::string* to = text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")   ? &s->client
                    : text.starts_with("SERVER_TRAFFIC_SECRET_0 ") ? &s->server
                                                                   : nullptr;
  if (!to) return;
  std::string_view hex = text.substr(text.rfind(' ') + 1);
  to->clear();
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    to->push_back(static_cast<char>(HexValue(hex[i]) << 4 | HexValue(hex[i + 1])));
  }
}

std::string seal(tls13::Protection& p, std::string_view content, unsigned char type) {
  std::string rec(tls13::kHeader + content.size() + 1 + tls13::kTag, '\0');
  auto* r = reinterpret_cast<unsigned char*>(rec.data());
  std::memcpy(r + tls13::kHeader, content.data(), content.size());
  r[tls13::kHeader + content.size()] = type;
  p.seal(r, content.size() + 1);
  return rec;
}

enum class Flood { kKeyUpdatesOnly, kKeyUpdates, kEmptyRecords };

// One flooding connection until told to stop or refused; reads and drops
// whatever comes back. Returns the bytes written.
size_t floodOnce(SSL_CTX* ctx, int port, Flood kind, const std::atomic<bool>& stop) {
  int fd = dial(port);
  if (fd < 0) return 0;
  SSL* ssl = SSL_new(ctx);
  Secrets secrets;
  SSL_set_app_data(ssl, &secrets);
  SSL_set_fd(ssl, fd);
  size_t sent = 0;
  if (SSL_connect(ssl) == 1) {
    uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
    auto wr = tls13::Protection::make(suite, reinterpret_cast<const unsigned char*>(secrets.client.data()),
                                      secrets.client.size(), 0, true);
    std::thread drain([fd] {
      char buf[65536];
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
    });
    std::string burst;
    while (!stop && wr) {
      burst.clear();
      for (int i = 0; i < 1000; ++i) {
        if (kind == Flood::kEmptyRecords) {
          for (int j = 0; j < 31; ++j) burst += seal(*wr, "", tls13::kApplicationData);
        } else {
          burst += seal(*wr, std::string("\x18\0\0\1\1", 5), tls13::kHandshake);
          wr->update();
        }
        // Data keeps the run of records without data short.
        if (kind != Flood::kKeyUpdatesOnly) burst += seal(*wr, "x", tls13::kApplicationData);
      }
      if (send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(burst.size())) break;
      sent += burst.size();
    }
    shutdown(fd, SHUT_RDWR);
    drain.join();
  }
  SSL_free(ssl);
  close(fd);
  return sent;
}

// Floods on one connection after another (a refused one is replaced).
size_t flood(SSL_CTX* ctx, int port, Flood kind, const std::atomic<bool>& stop, int& connections) {
  size_t sent = 0;
  for (connections = 0; !stop; ++connections) sent += floodOnce(ctx, port, kind, stop);
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: starve FERRULINK [SECONDS]\n");
    return 2;
  }
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  char dirTemplate[] = "/tmp/starve.XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  std::string cmd = "cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem"
                    " -out cert.pem -subj /CN=localhost -days 1 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return 1;

  int backendPort = 0;
  int backend = listenAny(backendPort);
  std::thread([backend] {
    for (;;) {
      int c = accept(backend, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
          if (send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        close(c);
      }).detach();
    }
  }).detach();

  int tunnelPort = 0;
  close(listenAny(tunnelPort));
  std::ofstream(dir + "/config.json")
      << R"({"tunnels": [{"listen": {"address": "127.0.0.1", "port": )" << tunnelPort
      << R"(, "certs": [{"cert": "cert.pem", "key": "key.pem"}]},)"
      << R"( "connect": {"address": "127.0.0.1", "port": )" << backendPort << "}}]}";
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string config = dir + "/config.json";
    execlp("taskset", "taskset", "-c", "0", argv[1], "--foreground", "--config", config.c_str(), nullptr);
    _exit(127);
  }
  int victimFd = -1;
  for (int i = 0; i < 100 && victimFd < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    victimFd = dial(tunnelPort);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_keylog_callback(ctx, keylog);
  SSL* victim = SSL_new(ctx);
  Secrets unused;
  SSL_set_app_data(victim, &unused);
  SSL_set_fd(victim, victimFd);
  if (victimFd < 0 || SSL_connect(victim) != 1) {
    std::fprintf(stderr, "no TLS connection through the tunnel\n");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  // One round trip: 64 bytes there and back.
  auto round = [&] {
    char msg[64] = {'v'}, back[64];
    auto t0 = Clock::now();
    size_t n = 0, got = 0;
    if (SSL_write_ex(victim, msg, sizeof msg, &n) != 1) return -1.0;
    while (got < sizeof back) {
      if (SSL_read_ex(victim, back + got, sizeof back - got, &n) != 1) return -1.0;
      got += n;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int i = 0; i < 1000; ++i) round();

  std::printf("%-34s %8s %8s %8s %8s %11s %11s %10s %10s\n", "flood", "MB sent", "conns", "rounds", "p99 ms",
              "longest ms", "(no flood)", "RSS before", "RSS after");
  for (Flood kind : {Flood::kKeyUpdatesOnly, Flood::kKeyUpdates, Flood::kEmptyRecords}) {
    double quiet = 0;
    for (int i = 0; i < 1000; ++i) quiet = std::max(quiet, round());
    long before = rssKiB(pid);
    std::atomic<bool> stop{false};
    size_t sent = 0;
    int connections = 0;
    std::thread flooder([&] { sent = flood(ctx, tunnelPort, kind, stop, connections); });
    double longest = 0;
    long rounds = 0;
    std::vector<double> times;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      double ms = round();
      if (ms < 0) break;
      longest = std::max(longest, ms);
      times.push_back(ms);
      ++rounds;
    }
    long during = rssKiB(pid);
    stop = true;
    flooder.join();
    const char* name = kind == Flood::kKeyUpdatesOnly ? "key updates asking for a reply"
                       : kind == Flood::kKeyUpdates   ? "the same, a data byte after each"
                                                      : "31 empty records per data byte";
    std::sort(times.begin(), times.end());
    double p99 = times.empty() ? 0 : times[times.size() * 99 / 100];
    std::printf("%-34s %8.1f %8d %8ld %8.2f %11.2f %11.2f %10ld %10ld\n", name,
                static_cast<double>(sent) / 1e6, connections, rounds, p99, longest, quiet, before, during);
  }
  std::printf(
      "(the victim's round trips during the flood: 99th percentile and longest, and the longest of\n"
      " 1000 before it; resident size in KiB before the flood and at its end)\n");
  SSL_free(victim);
  close(victimFd);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  SSL_CTX_free(ctx);
  if (std::system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return 0;
}
