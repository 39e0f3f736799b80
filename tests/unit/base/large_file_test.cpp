// Files beyond 32-bit sizes, which a 32-bit build sees only through the
// large-file interfaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/paths.hpp"
#include "support/process.hpp"

namespace ferrulink {
namespace {

static_assert(sizeof(off_t) == 8, "the build must use 64-bit file offsets");

TEST(LargeFiles, StatAndOpenFilesBeyondFourGiB) {
  test::TempDir dir;
  std::string path = dir / "big";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sparse: no disk space is taken.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(int64_t{5} << 30)), 0);
  ::close(fd);
  Result<FileStatus> st = StatPath(path);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(st.value().isDir);
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace ferrulink
