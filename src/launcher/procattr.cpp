/*
 * Turns numeric user and group ids into a credential record; the effective uid decides whether the
 * group list is replaced.
 */
#include "launcher/procattr.hpp"

#include <unistd.h>

#include "base/build.hpp"

namespace ferrulink {

ProcAttr buildProcAttr(uint32_t uid, uint32_t gid) {
  ProcAttr attr;
  attr.uid = static_cast<uid_t>(uid);
  attr.gid = static_cast<gid_t>(gid);
  attr.setGroups = ::geteuid() == 0;
  if (attr.setGroups) attr.groups = {attr.gid};
  return attr;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_PROCATTR)
