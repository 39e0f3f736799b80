// The credential of the background process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace ferrulink {

struct ProcAttr {
  uid_t uid = 0;
  gid_t gid = 0;
  bool setGroups = false;  // only the superuser may replace the group list
  std::vector<gid_t> groups;
};

// With the superuser's privilege the group list becomes gid alone; without
// it the list cannot change and is inherited as it is.
ProcAttr buildProcAttr(uint32_t uid, uint32_t gid);

}  // namespace ferrulink
