/*
 * Turns the environment value into a Unix socket address and sends one datagram from a socket
 * opened and closed within the call, so nothing is kept between calls.
 */
#include "launcher/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/build.hpp"

namespace ferrulink {

void NotifyReady() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return;
  std::string_view path = name;
  sockaddr_un addr{};
  // A path, or an abstract name written with a leading "@".
  if (path.size() < 2 || path.size() >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  constexpr std::string_view kReady = "READY=1";
  // The length covers just the name: in an abstract address further zero bytes would count as part
  // of it. "@abc" gives the offset plus 4.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  ssize_t sent =
      ::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  (void)sent;
  ::close(fd);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
