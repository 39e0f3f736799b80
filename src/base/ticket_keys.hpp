// Session ticket keys shared by every instance that reads the same file.
//
// The file holds one key per line, each the base64 form of 80 bytes: a
// 16-byte name, a 32-byte HMAC-SHA256 key and a 32-byte AES-256 key, in
// that order (the layout nginx and HAProxy use). The first key is the
// current one: it issues every ticket. The others are previous keys: a
// ticket that one of them issued still resumes, and is then replaced by
// one of the current key. Blank lines and lines that start with "#" are
// skipped. To rotate, write the new key first and keep the old ones below.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ferrulink {

struct TicketKey {
  std::array<uint8_t, 16> name{};
  std::array<uint8_t, 32> hmac{};
  std::array<uint8_t, 32> aes{};
};

constexpr size_t kMaxTicketKeys = 64;

// The keys, wiped when destroyed.
class TicketKeys {
 public:
  TicketKeys() = default;
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;
  ~TicketKeys();
  std::vector<TicketKey> keys;  // keys[0] is the current one
};

// Parses a key file's text into out; errors never quote the text.
Err ParseTicketKeys(std::string_view text, TicketKeys& out);

// Whether a key file's mode keeps it from other users: no read or write by
// group or others.
Err CheckTicketKeyMode(const std::string& path);

}  // namespace ferrulink
