// Run-as identity and the hand-off to the background process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "config/model.hpp"

namespace ferrulink {

struct UserIds {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Looks both up by name only; an empty group gives the user's primary group.
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// The configuration as the background process receives it.
std::string HandoffText(const Config& config);

// Steps 1 and 2 of the launch: fills User and resolves the ids. A failure
// is reported with its message and exit code 4 when fatal, else as a
// warning (the check), and gives nothing.
std::optional<UserIds> ResolveRunAs(bool fatal);

// Steps 1 to 3 of the launch: fills User, resolves the ids, encodes gConfig.
struct Launch {
  UserIds ids;
  std::string text;
};
Launch PrepareLaunch();

// Starts the background process, hands it launch.text through a pipe that
// it inherits as descriptor 3, and returns without waiting for it; every
// failure is fatal.
void StartDaemon(const Launch& launch);

}  // namespace ferrulink
