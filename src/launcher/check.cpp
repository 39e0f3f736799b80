#include "launcher/check.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/build.hpp"
#include "base/options.hpp"
#include "config/codec.hpp"
#include "config/discovery.hpp"
#include "config/load_files.hpp"
#include "config/model.hpp"
#include "console/status.hpp"
#include "launcher/handoff.hpp"
#include "tunnel/custom.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_server.hpp"

namespace ferrulink {
namespace {

// The exit code of the first problem in the order the foreground mode meets
// them. Keys without a field are warned about but fail nothing: the service
// passes over them, so a configuration that has them still starts cleanly.
class Problems {
 public:
  void add(int code) {
    if (code_ == 0) code_ = code;
  }
  int code() const { return code_; }

 private:
  int code_ = 0;
};

void reportUnused(const std::vector<UnusedKey>& unused, bool mono) {
  for (const UnusedKey& u : unused) {
    std::string key = EncodeJsonString(u.key);
    if (u.record.empty()) {
      Warn(mono, "Unknown key %s at the top level.", {key});
    } else {
      Warn(mono, "Unknown key %s in %s.", {key, u.record});
    }
  }
}

// A side's custom settings, where the service uses them: the connect side's
// with tls, the listen side's with certificates. The contexts are built
// only where none of their own messages would end the build (an invalid
// string) or repeat the file check's warnings (files that failed).
void checkTls(const Tunnel& t, bool filesLoaded, Problems& problems, bool mono) {
  const std::string label = t.Name();
  bool startable = true;
  if (t.Connect.ConnectTLS) {
    TlsSettings settings;
    if (Warn(applyCustom(t.Connect.Custom, settings), mono, "Tunnel %s connect settings is invalid.",
             {label})) {
      problems.add(2);
      startable = false;
    } else if (auto client = BuildClientTls(t, mono); !client) {
      Warn(client.err(), mono, "Failed to start tunnel: %s.", {label});
      problems.add(2);
      startable = false;
    }
  }
  if (Count(t.Listen.Certs) == 0) return;
  TlsSettings settings;
  if (Warn(applyCustom(t.Listen.Custom, settings), mono, "Tunnel %s listen settings is invalid.", {label})) {
    problems.add(2);
    return;
  }
  if (!filesLoaded || !startable) return;
  if (auto server = BuildServerTls(t, mono); !server) {
    Warn(server.err(), mono, "Failed to start tunnel: %s.", {label});
    problems.add(2);
  }
}

}  // namespace

void RunCheck() {
  const bool mono = gOptions.Mono;
  Problems problems;
  // A file that cannot be read or decoded ends the check here, as it ends
  // every mode: there is nothing further to examine.
  std::vector<UnusedKey> unused;
  readConfig(&unused);
  reportUnused(unused, mono);

  std::vector<size_t> failed = CheckFiles();
  if (!failed.empty()) problems.add(2);
  if (!ResolveRunAs(false)) problems.add(4);

  if (gConfig.Tunnels) {
    const std::vector<Tunnel>& tunnels = *gConfig.Tunnels;
    for (size_t i = 0; i < tunnels.size(); ++i) {
      bool loaded = std::find(failed.begin(), failed.end(), i) == failed.end();
      checkTls(tunnels[i], loaded, problems, mono);
    }
  }

  if (int code = problems.code(); code != 0) {
    Fatal(code, mono, "Configuration check failed: %s.", {gConfigPath});
  }
  Succeed(mono, "Configuration check passed: %s.", {gConfigPath});
  EndProcess(0);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
