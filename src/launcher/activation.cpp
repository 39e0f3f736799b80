#include "launcher/activation.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/build.hpp"

namespace ferrulink {

namespace {

constexpr int kFirstPassed = 3;  // SD_LISTEN_FDS_START
constexpr long kMostPassed = 4096;

bool number(const char* text, long& out) {
  if (!text) return false;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool listeningTcp(int fd) {
  int accepting = 0;
  int type = 0;
  socklen_t len = sizeof accepting;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) return false;
  len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage sa{};
  len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  return sa.ss_family == AF_INET || sa.ss_family == AF_INET6;
}

}  // namespace

std::vector<int> TakeActivatedSockets() {
  std::vector<int> fds;
  long pid = 0;
  long count = 0;
  bool ours = number(std::getenv("LISTEN_PID"), pid) && pid == static_cast<long>(getpid()) &&
              number(std::getenv("LISTEN_FDS"), count) && count > 0 && count <= kMostPassed;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours) return fds;
  for (int fd = kFirstPassed; fd < kFirstPassed + static_cast<int>(count); ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    if (listeningTcp(fd)) fds.push_back(fd);
  }
  return fds;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
