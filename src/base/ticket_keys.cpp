#include "base/ticket_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/build.hpp"
#include "base/text.hpp"

namespace ferrulink {

TicketKeys::~TicketKeys() {
  if (!keys.empty()) OPENSSL_cleanse(keys.data(), keys.size() * sizeof(TicketKey));
}

Err ParseTicketKeys(std::string_view text, TicketKeys& out) {
  out.keys.clear();
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    // 80 bytes are 108 base64 characters, with padding.
    unsigned char raw[96];
    if (line.size() != 108)
      return MakeError("ticket key on line " + std::to_string(lineNo) + ": not 80 bytes");
    int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(line.data()),
                            static_cast<int>(line.size()));
    // EVP_DecodeBlock counts the padding's byte: 108 characters give 81.
    if (n != 81 || line[107] != '=' || line[106] == '=') {
      OPENSSL_cleanse(raw, sizeof raw);
      return MakeError("ticket key on line " + std::to_string(lineNo) + ": not base64 of 80 bytes");
    }
    if (out.keys.size() == kMaxTicketKeys) {
      OPENSSL_cleanse(raw, sizeof raw);
      return MakeError("more than " + std::to_string(kMaxTicketKeys) + " ticket keys");
    }
    TicketKey& k = out.keys.emplace_back();
    std::memcpy(k.name.data(), raw, 16);
    std::memcpy(k.hmac.data(), raw + 16, 32);
    std::memcpy(k.aes.data(), raw + 48, 32);
    OPENSSL_cleanse(raw, sizeof raw);
  }
  if (out.keys.empty()) return MakeError("no ticket key in the file");
  return std::nullopt;
}

Err CheckTicketKeyMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return SysError("stat " + path, errno);
  if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
    return MakeError("ticket keys: " + path + " is open to group or others (chmod 600 it)");
  return std::nullopt;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)
