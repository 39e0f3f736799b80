// Run-as identity and the hand-off to the background process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "console/error.hpp"

namespace ferrulink {

struct UserIds {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

Result<UserIds> GetUserIds(const std::string& user, const std::string& group);
// Removes path only when it lies in the temporary directory.
Err DeleteTempFiles(const std::string& path);
std::string TempDir();

// Steps 1 to 3 of the launch: fills User, resolves the ids, encodes gConfig.
struct Launch {
  UserIds ids;
  std::string text;
};
Launch prepareLaunch();

// Starts the background process with text and returns; failures are fatal.
void startDaemon(const Launch& launch);

}  // namespace ferrulink
