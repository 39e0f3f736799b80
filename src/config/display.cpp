#include "config/display.hpp"

#include <unistd.h>

#include <string>

#include "base/build.hpp"
#include "base/options.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "config/codec.hpp"
#include "config/model.hpp"
#include "config/preprocess.hpp"
#include "console/render.hpp"
#include "console/status.hpp"

namespace ferrulink {
namespace {

bool blank(const std::string& phrase) { return TrimSpace(phrase).empty(); }

// Absent lists are shown as [] so that every side reads alike.
template <class T>
void presentList(List<T>& list) {
  if (!list) list.emplace();
}

// Calls f on the cert entries of both sides of every tunnel.
template <class F>
void forEachCert(_Config& cfg, F f) {
  if (!cfg.Tunnels) return;
  for (_Tunnel& t : *cfg.Tunnels) {
    for (_CertKeyPair& c : *t.Listen.Certs) f(c);
    for (_CertKeyPair& c : *t.Connect.Certs) f(c);
  }
}

}  // namespace

void showConfig() {
  const bool mono = gOptions.Mono;
  const std::string& path = gConfigPath;

  // Read again on its own, so the display shows the file as it is now.
  Result<std::string> text = ReadWholeFile(path);
  FatalIf(text.err(), 3, mono, "Failed to read configuration file: %s.", {path});
  Result<std::string> json = PreprocessJson(text.value(), path);
  FatalIf(json.err(), 3, mono, "Failed to preprocess configuration file: %s.", {path});
  _Config cfg;
  FatalIf(DecodeDisplayConfig(json.value(), cfg), 3, mono, "Failed to parse configuration file: %s.", {path});

  if (cfg.Tunnels) {
    for (_Tunnel& t : *cfg.Tunnels) {
      presentList(t.Listen.Certs);
      presentList(t.Listen.CACerts);
      presentList(t.Connect.Certs);
      presentList(t.Connect.CACerts);
    }
  }

  if (gOptions.Passphrase) {
    bool secret = false;
    forEachCert(cfg, [&](_CertKeyPair& c) { secret = secret || !blank(c.Passphrase); });
    if (secret && getuid() != 0) {
      Fatal(3, mono, "Displaying pass phrases requires running as root.");
    }
  } else {
    forEachCert(cfg, [](_CertKeyPair& c) {
      if (!blank(c.Passphrase)) c.Passphrase.assign(c.Passphrase.size(), '*');
    });
  }

  std::string out = mono ? "Configuration file: " + path + "\n"
                         : "\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + path + "\033[0m\n";
  // The encoder writes any record, so no fallback form is needed.
  std::string encoded = EncodeDisplayConfig(cfg, "    ");
  out += mono ? PlainJSON(encoded, 120) : ColorJSON(encoded, "", 120);
  WriteOut(out);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_CONFIG)
