#include "config/model.hpp"

#include "base/build.hpp"
#include "base/paths.hpp"
#include "config/codec.hpp"
#include "config/preprocess.hpp"

namespace ferrulink {

Config gConfig;
std::string gConfigPath;

std::string Tunnel::Name() const {
  return "<" + Listen.Addr + ":" + std::to_string(Listen.Port) + " -> " + Connect.Addr + ":" +
         std::to_string(Connect.Port) + ">";
}

Err Config::ReadConfigFile(const std::string& path, std::vector<UnusedKey>* unused) {
  Result<std::string> text = MakeError("");
  // The background process gets its configuration through an inherited
  // pipe: the descriptor is read itself, never opened again by name.
  if (int fd = InheritedConfigFd(path); fd >= 0) {
    text = ReadWholeFd(fd, path);
  } else {
    Result<FileStatus> status = StatPath(path);
    if (!status) return status.error();
    if (status.value().isDir) return MakeError(path + " isn't a file");
    text = ReadWholeFile(path);
  }
  if (!text) return text.error();
  Result<std::string> json = PreprocessJson(text.value(), path);
  if (!json) return json.error();
  return DecodeConfig(json.value(), *this, unused);
}

std::string Config::String() const { return EncodeConfig(*this, "    "); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_CONFIG)
