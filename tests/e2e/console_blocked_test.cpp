// A standard error that nobody reads, end to end: while warnings pile up
// behind a full pipe, relays keep flowing and new clients are served; once
// the pipe is read again the dropped warnings are counted there; and a
// shutdown signal ends the service with its line feed and exit code 0 while
// the pipe is full again. The figures are printed, not asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "console/status.hpp"
#include "support/peers.hpp"

namespace ferrulink::test {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The program in the foreground with standard error on a pipe of one page
// that the test reads only when it chooses, standard output on a pipe of
// its own; killed by its id if the test ends first.
class Service {
 public:
  explicit Service(const Command& cmd) {
    int e[2], o[2];
    if (pipe2(e, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
    fcntl(e[0], F_SETPIPE_SZ, 4096);
    std::vector<char*> argv, envp;
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : cmd.env) envp.push_back(const_cast<char*>(v.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      dup2(o[1], STDOUT_FILENO);
      dup2(e[1], STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(e[1]);
    close(o[1]);
    err_ = Fd(e[0]);
    out_ = Fd(o[0]);
  }
  ~Service() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Reads stream (err or out) into got until until(got) holds, the stream
  // ends or ms pass.
  static bool ReadUntil(const Fd& stream, std::string& got,
                        const std::function<bool(const std::string&)>& until, int ms = 20000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char chunk[65536];
    while (!until(got)) {
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{stream.get(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
      ssize_t n = read(stream.get(), chunk, sizeof chunk);
      if (n <= 0) return until(got);
      got.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  const Fd& err() const { return err_; }
  const Fd& out() const { return out_; }

  // The exit code (-1 for a signal), or -2 when the process did not end
  // within ms; then it is killed.
  int Exit(int ms) {
    for (int waited = 0; waited <= ms; waited += 2) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(2000);
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
  Fd err_, out_;
  bool reaped_ = false;
};

// What standard error held, walked message by message: every byte must
// belong to a whole message of the kinds this run makes.
struct Walk {
  long long failedDials = 0, dropped = 0, reports = 0;
  bool whole = true;
};

Walk walk(const std::string& err, const std::string& dialWarning) {
  Walk w;
  const std::string success = "SUCCESS: Start successfully.\n", errorLine = "         Error: ";
  const std::string zero = StatusText(false, -1, true, kDroppedFormat, {0});
  const std::string report = zero.substr(0, zero.find('0'));
  size_t at = 0;
  while (at < err.size()) {
    size_t eol = err.find('\n', at);
    if (eol == std::string::npos) break;
    std::string line = err.substr(at, eol + 1 - at);
    if (line == success) {
      at = eol + 1;
    } else if (line == dialWarning) {
      size_t second = err.find('\n', eol + 1);
      if (second == std::string::npos || err.compare(eol + 1, errorLine.size(), errorLine) != 0) break;
      ++w.failedDials;
      at = second + 1;
    } else if (line.compare(0, report.size(), report) == 0) {
      long long n = std::atoll(line.c_str() + report.size());
      if (line != StatusText(false, -1, true, kDroppedFormat, {n})) break;
      w.dropped += n;
      ++w.reports;
      at = eol + 1;
    } else {
      break;
    }
  }
  w.whole = at == err.size();
  return w;
}

// Clients of the refusing tunnel, count of them, a batch at a time: each
// must see its connection closed (the warning is made before that).
bool failDials(int port, int count) {
  for (int done = 0; done < count;) {
    std::vector<Fd> batch;
    for (int i = 0; i < 100 && done + static_cast<int>(batch.size()) < count; ++i) {
      batch.push_back(Dial(port));
      if (!batch.back()) return false;
    }
    for (Fd& c : batch) {
      bool eof = false;
      ReadToEnd(c.get(), &eof);
      if (!eof) return false;
    }
    done += static_cast<int>(batch.size());
  }
  return true;
}

// A relay through the good tunnel, the backend's end accepted.
struct Link {
  Fd client, backend;
  bool RoundTrip(const std::string& data) {
    return client && backend && SendAll(client.get(), data) && ReadUpTo(backend.get(), data.size()) == data &&
           SendAll(backend.get(), data) && ReadUpTo(client.get(), data.size()) == data;
  }
};

TEST(ConsoleBlocked, FullStandardErrorHoldsUpNoTunnelAndShutdownStillEnds) {
  constexpr int kFlood = 1500;  // warnings of some 150 bytes: far more than the pipe and the queue hold
  TempDir dir;
  int backendPort = 0;
  Fd backend = ListenLoopback(backendPort);
  ASSERT_TRUE(backend);
  const int refused = FreePort(), failing = FreePort(), good = FreePort();
  const std::string config = ConfigOf({TunnelOf("127.0.0.1", failing, "127.0.0.1", refused),
                                       TunnelOf("127.0.0.1", good, "127.0.0.1", backendPort)});
  const std::string dialWarning =
      "WARNING: Failed to dial to backend server: <127.0.0.1:" + std::to_string(failing) +
      " -> 127.0.0.1:" + std::to_string(refused) + ">.\n";
  Service service(ForegroundCommand(dir, config));
  ASSERT_GT(service.pid(), 0);
  ASSERT_TRUE(WaitListening(failing) && WaitListening(good));
  std::string out;
  ASSERT_TRUE(Service::ReadUntil(service.out(), out, [](const std::string& s) {
    return s.find(")\n\n") != s.npos;
  })) << out;

  auto open = [&] {
    Link l;
    l.client = Dial(good);
    l.backend = AcceptWithin(backend.get());
    return l;
  };
  Link held = open();
  ASSERT_TRUE(held.RoundTrip(RandomBytes(65536, 1)));

  // The flood with nobody reading standard error; the held relay is used
  // all the while.
  std::atomic<bool> flooding{true};
  long long trips = 0, slowest = 0;
  bool relayed = true;
  std::thread prober([&] {
    const std::string chunk = RandomBytes(1024, 2);
    while (flooding && trips < 10000000) {
      auto t = Clock::now();
      if (!held.RoundTrip(chunk)) {
        relayed = false;
        return;
      }
      slowest = std::max(slowest, msSince(t));
      ++trips;
    }
  });
  auto floodStart = Clock::now();
  bool dialsEnded = failDials(failing, kFlood);
  long long floodMs = msSince(floodStart);
  flooding = false;
  prober.join();
  ASSERT_TRUE(dialsEnded) << "a client of the failing tunnel was never closed";
  EXPECT_TRUE(relayed) << "the held relay stopped";
  int fresh = 0;
  for (int i = 0; i < 20; ++i) fresh += open().RoundTrip("fresh " + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(fresh, 20);
  std::cout << kFlood << " failed dials in " << floodMs
            << " ms with standard error full; held relay: " << trips << " round trips of 1 KiB, slowest "
            << slowest << " ms; new clients served: " << fresh << " of 20\n";

  // Read again, standard error accounts for every failed dial: written, or
  // counted in a drop report.
  std::string err;
  Service::ReadUntil(service.err(), err, [&](const std::string& s) {
    Walk w = walk(s, dialWarning);
    return w.failedDials + w.dropped >= kFlood;
  });
  Walk first = walk(err, dialWarning);
  EXPECT_TRUE(first.whole);
  EXPECT_EQ(first.failedDials + first.dropped, kFlood);
  EXPECT_GE(first.reports, 1);
  std::cout << "standard error read again: " << first.failedDials << " warnings written, " << first.dropped
            << " dropped and reported in " << first.reports << " report(s)\n";

  // Full again, and then the shutdown.
  ASSERT_TRUE(failDials(failing, kFlood));
  auto signalled = Clock::now();
  kill(service.pid(), SIGTERM);
  int code = service.Exit(10000);
  long long shutdownMs = msSince(signalled);
  EXPECT_EQ(code, 0);
  std::string rest;
  Service::ReadUntil(service.out(), rest, [](const std::string&) { return false; });
  EXPECT_EQ(rest, "\n");
  std::string tail;
  Service::ReadUntil(service.err(), tail, [](const std::string&) { return false; });
  EXPECT_TRUE(walk(err + tail, dialWarning).whole);
  std::cout << "SIGTERM with standard error full: ended in " << shutdownMs << " ms, exit code " << code
            << "\n";
}

}  // namespace
}  // namespace ferrulink::test
