#include "config/password.hpp"
#include "launcher/build.hpp"

FERRULINK_REVISION(FERRULINK_REV_PASSWORD)
