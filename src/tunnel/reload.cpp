#include "tunnel/reload.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/build.hpp"
#include "base/crl.hpp"
#include "base/keypair.hpp"
#include "base/paths.hpp"
#include "base/ticket_keys.hpp"
#include "console/status.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_server.hpp"

namespace ferrulink {

// The latest context sits under a lock rather than in an atomic shared_ptr:
// libstdc++'s atomic load (GCC 12) lets go of its inner lock with a relaxed
// write, which leaves its read of the pointer unordered with the next
// store's write, a data race. The lock is held only to copy the pointer.
struct ReloadSlot {
  const TunnelContext* origin;                  // the context the tunnel started with
  std::mutex lock;                              // guards latest
  std::shared_ptr<const TunnelContext> latest;  // empty until a reload succeeds

  std::shared_ptr<const TunnelContext> current() {
    std::lock_guard<std::mutex> hold(lock);
    return latest;
  }
};

namespace {

std::atomic<bool> gReloadEnabled{false};
std::mutex gSlotsLock;  // registration and reload only, never per connection
std::vector<std::unique_ptr<ReloadSlot>> gSlots;

struct Failure {
  std::string file;
  Error err;
};

// Reads one file into pem; a name that was never given (a PEM text written
// into the configuration) keeps its text.
bool reread(const std::string& file, std::string& pem, std::optional<Failure>& failed) {
  if (file.empty()) return true;
  auto text = ReadWholeFile(file);
  if (!text) {
    failed = Failure{file, text.error()};
    return false;
  }
  pem = std::move(text.value());
  return true;
}

// Every pair must load, with the pass phrase the tunnel started with: a
// renewed key that does not match its certificate keeps the old contexts.
bool rereadPairs(List<CertKeyPair>& pairs, std::optional<Failure>& failed) {
  if (!pairs) return true;
  for (CertKeyPair& p : *pairs) {
    if (!reread(p.CertFile, p.CertPem, failed) || !reread(p.KeyFile, p.KeyPem, failed)) return false;
    auto pair = X509KeyPair(p.CertPem, p.KeyPem, p.Passphrase);
    if (!pair) {
      failed = Failure{p.KeyFile.empty() ? p.CertFile : p.KeyFile, pair.error()};
      return false;
    }
  }
  return true;
}

bool rereadCas(List<CertItem>& cas, std::optional<Failure>& failed) {
  if (!cas) return true;
  for (CertItem& ca : *cas) {
    if (!reread(ca.CertFile, ca.CertPem, failed)) return false;
    if (PoolCertificates(ca.CertPem).empty()) {
      failed = Failure{ca.CertFile, MakeError("no certificate in the file")};
      return false;
    }
  }
  return true;
}

// The revocation lists again from their names; every one must still parse
// and be current, or the tunnel keeps the lists it has.
bool rereadCrls(const OptionalList<std::string>& names, OptionalList<CertItem>& datas,
                std::optional<Failure>& failed) {
  if (!names) return true;
  std::vector<CertItem> loaded;
  for (const std::string& name : *names) {
    std::string pem;
    if (!reread(name, pem, failed)) return false;
    auto crls = ParseCrls(pem, time(nullptr));
    if (!crls) {
      failed = Failure{name, crls.error()};
      return false;
    }
    loaded.push_back(CertItem{name, std::move(pem)});
  }
  datas = std::move(loaded);
  return true;
}

// The ticket key file again, kept from other users and well formed, so
// that a rotation written to it takes effect; the old text is wiped.
bool rereadTicketKeys(const TCPListen& listen, std::optional<std::string>& data,
                      std::optional<Failure>& failed) {
  if (!listen.TicketKeys) return true;
  const std::string& name = *listen.TicketKeys;
  if (Err err = CheckTicketKeyMode(name)) {
    failed = Failure{name, *err};
    return false;
  }
  std::string text;
  if (!reread(name, text, failed)) return false;
  TicketKeys keys;
  if (Err err = ParseTicketKeys(text, keys)) {
    OPENSSL_cleanse(text.data(), text.size());
    failed = Failure{name, *err};
    return false;
  }
  if (data) OPENSSL_cleanse(data->data(), data->size());
  data = std::move(text);
  return true;
}

// The tunnel's contexts built again from its files, or the file that failed.
std::shared_ptr<TunnelContext> rebuild(const TunnelContext& old, std::optional<Failure>& failed) {
  auto fresh = std::make_shared<TunnelContext>();
  fresh->tunnel = old.tunnel;
  fresh->label = old.label;
  fresh->backend = old.backend;
  fresh->index = old.index;
  fresh->mono = old.mono;
  fresh->live = old.live;
  fresh->proxy = old.proxy;
  fresh->limit = old.limit;
  Tunnel& t = fresh->tunnel;
  if (!rereadPairs(t.Listen.Certs, failed) || !rereadCas(t.Listen.CADatas, failed) ||
      !rereadCrls(t.Listen.CRLs, t.Listen.CRLDatas, failed) ||
      !rereadTicketKeys(t.Listen, t.Listen.TicketKeysData, failed)) {
    return nullptr;
  }
  if (t.Connect.ConnectTLS &&
      (!rereadPairs(t.Connect.Certs, failed) || !rereadCas(t.Connect.CADatas, failed) ||
       !rereadCrls(t.Connect.CRLs, t.Connect.CRLDatas, failed))) {
    return nullptr;
  }
  if (old.client) {
    auto client = BuildClientTls(t, fresh->mono);
    if (!client) {
      failed = Failure{"", client.error()};
      return nullptr;
    }
    fresh->client = std::move(client.value());
  }
  if (old.server) {
    auto server = BuildServerTls(t, fresh->mono);
    // Keys from a file come from the file as it is now, with the session id
    // context every instance of the fleet derives alike; otherwise the
    // process's own keys are carried, so that sessions go on resuming.
    Err carried = !server                   ? server.err()
                  : t.Listen.TicketKeysData ? std::nullopt
                                            : CarryResumption(old.server.get(), server.value().get());
    if (carried) {
      failed = Failure{"", *carried};
      return nullptr;
    }
    fresh->server = std::move(server.value());
  }
  return fresh;
}

bool hasFiles(const Tunnel& t) {
  return Count(t.Listen.Certs) > 0 || Count(t.Listen.CADatas) > 0 || Count(t.Listen.CRLs) > 0 ||
         t.Listen.TicketKeys.has_value() ||
         (t.Connect.ConnectTLS &&
          (Count(t.Connect.Certs) > 0 || Count(t.Connect.CADatas) > 0 || Count(t.Connect.CRLs) > 0));
}

}  // namespace

void EnableReload() { gReloadEnabled.store(true); }

void RegisterForReload(TunnelContext& t) {
  if (!gReloadEnabled.load()) return;
  auto slot = std::make_unique<ReloadSlot>();
  slot->origin = &t;
  t.live = slot.get();
  std::lock_guard<std::mutex> hold(gSlotsLock);
  gSlots.push_back(std::move(slot));
}

TunnelRef CurrentContext(const TunnelRef& t) {
  if (!t->live) return t;
  std::shared_ptr<const TunnelContext> latest = t->live->current();
  return latest ? latest : t;
}

void ReloadTunnels(bool mono) {
  std::lock_guard<std::mutex> hold(gSlotsLock);
  size_t renewed = 0;
  size_t withFiles = 0;
  for (const auto& slot : gSlots) {
    std::shared_ptr<const TunnelContext> latest = slot->current();
    const TunnelContext& old = latest ? *latest : *slot->origin;
    if (!hasFiles(old.tunnel)) continue;
    ++withFiles;
    std::optional<Failure> failed;
    std::shared_ptr<TunnelContext> fresh = rebuild(old, failed);
    if (!fresh) {
      Err err = failed ? Err(failed->err) : Err(MakeError("tls: the contexts could not be built"));
      std::string file = failed && !failed->file.empty() ? failed->file : std::string("-");
      Warn(err, mono, "Failed to reload certificates of tunnel %s from file: %s.", {old.label, file});
      continue;
    }
    {
      std::lock_guard<std::mutex> swap(slot->lock);
      slot->latest = std::move(fresh);
    }
    ++renewed;
  }
  if (renewed > 0 || withFiles == 0) {
    Succeed(mono, "Reload successfully: %d of %d tunnels renewed.", {renewed, withFiles});
  }
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
