#include "config/codec.hpp"
#include "launcher/build.hpp"

FERRULINK_REVISION(FERRULINK_REV_CONFIG)
