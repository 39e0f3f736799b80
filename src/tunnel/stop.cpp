#include "tunnel/stop.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "base/build.hpp"
#include "base/forever.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {

namespace {

std::atomic<bool> gStopped{false};

struct Registered {
  asio::ip::tcp::acceptor* acceptor;
};

// Taken when a loop starts or ends and once at stop, never per accept.
std::mutex gLoopsLock;
Forever<std::map<size_t, Registered>> gLoopsKept;
std::map<size_t, Registered>& gLoops = *gLoopsKept;
size_t gNextId = 0;

}  // namespace

AcceptStop::AcceptStop(asio::ip::tcp::acceptor& acceptor) {
  std::lock_guard<std::mutex> hold(gLoopsLock);
  id_ = gNextId++;
  gLoops.emplace(id_, Registered{&acceptor});
  // A loop whose worker had not yet run it when the stop came.
  if (gStopped.load()) {
    asio::error_code ignored;
    acceptor.close(ignored);
  }
}

AcceptStop::~AcceptStop() {
  std::lock_guard<std::mutex> hold(gLoopsLock);
  gLoops.erase(id_);
}

void StopAccepting() {
  gStopped.store(true);
  std::lock_guard<std::mutex> hold(gLoopsLock);
  for (auto& [id, loop] : gLoops) {
    // The acceptor belongs to its worker's thread: it is closed there, and
    // only if its loop has not ended meanwhile.
    asio::post(loop.acceptor->get_executor(), [id = id] {
      std::lock_guard<std::mutex> again(gLoopsLock);
      auto it = gLoops.find(id);
      if (it == gLoops.end()) return;
      asio::error_code ignored;
      it->second.acceptor->close(ignored);
    });
  }
}

bool AcceptStopped() { return gStopped.load(); }

size_t OpenConnections() {
  size_t open = 0;
  for (size_t i = 0; i < WorkerCount(); ++i) open += WorkerAt(i).connections();
  return open;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
