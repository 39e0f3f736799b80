#include "launcher/procattr.hpp"
#include "launcher/build.hpp"

FERRULINK_REVISION(FERRULINK_REV_PROCATTR)
