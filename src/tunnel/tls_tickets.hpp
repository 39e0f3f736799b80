// Session tickets under keys from a file, so that every instance that reads
// it issues and accepts the same tickets (the format: base/ticket_keys.hpp).
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "base/error.hpp"

namespace ferrulink {

// Gives a server context the keys of a key file's text, owned by the
// context and wiped with it; the text is wiped too.
Err UseTicketKeys(SSL_CTX* ctx, std::string& text);

// A resumed session skips the certificate check, so a client revoked since
// its ticket was issued (a newer list after a reload, or another instance's
// ticket) would come back in: a server context with revocation lists
// resumes no session whose client certificate one of them revokes; that
// client makes a full handshake, which refuses it.
void RefuseRevokedResumption(SSL_CTX* ctx);

}  // namespace ferrulink
