// OpenSSL's allocations wiped when freed: OpenSSL keeps the traffic secrets
// in the SSL object and frees it without clearing, so its allocator hooks
// are the one place to wipe them. Installed before main.
#pragma once

namespace ferrulink {

// True when OpenSSL's allocations are wiped when freed (so the traffic
// secrets do not outlive SSL_free in freed memory): set up before OpenSSL
// allocated anything, which holds for the program and its tests.
bool OpenSslFreesWiped();

}  // namespace ferrulink
