/*
 * Holds just a FERRULINK_REVISION line for FERRULINK_REV_COMMON.
 */
#include "config/keypair.hpp"
#include "launcher/build.hpp"

FERRULINK_REVISION(FERRULINK_REV_COMMON)
