#include "tunnel/custom.hpp"
#include "launcher/build.hpp"

FERRULINK_REVISION(FERRULINK_REV_MAIN)
