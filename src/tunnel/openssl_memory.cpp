#include "tunnel/openssl_memory.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/build.hpp"
#include "ferrulink_platform.h"

namespace ferrulink {
namespace {

// OpenSSL keeps the traffic secrets in the SSL object, which it frees
// without clearing; its allocator hooks are the one place to wipe them.
// Each block carries its size in front of it.
constexpr size_t kSizeRoom = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t)
                                                                        : sizeof(size_t);

size_t blockSize(void* ptr) {
  size_t n;
  std::memcpy(&n, static_cast<unsigned char*>(ptr) - kSizeRoom, sizeof n);
  return n;
}

void* wipedMalloc(size_t n, const char*, int) {
  if (n > SIZE_MAX - kSizeRoom) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kSizeRoom));
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  return p + kSizeRoom;
}

void wipedFree(void* ptr, const char*, int) {
  if (!ptr) return;
#if FERRULINK_HAVE_EXPLICIT_BZERO
  // OpenSSL's own wipe clears eight bytes a step, and a freed SSL object
  // brings its record buffers, tens of kilobytes; this one is memset's.
  explicit_bzero(ptr, blockSize(ptr));
#else
  OPENSSL_cleanse(ptr, blockSize(ptr));
#endif
  std::free(static_cast<unsigned char*>(ptr) - kSizeRoom);
}

void* wipedRealloc(void* ptr, size_t n, const char* file, int line) {
  if (!ptr) return wipedMalloc(n, file, line);
  if (n == 0) {
    wipedFree(ptr, file, line);
    return nullptr;
  }
  void* to = wipedMalloc(n, file, line);
  if (!to) return nullptr;
  std::memcpy(to, ptr, std::min(n, blockSize(ptr)));
  wipedFree(ptr, file, line);
  return to;
}

// Before main: OpenSSL takes hooks only before its first allocation.
const bool gFreesWiped = CRYPTO_set_mem_functions(wipedMalloc, wipedRealloc, wipedFree) == 1;

}  // namespace

bool OpenSslFreesWiped() { return gFreesWiped; }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
