#include "config/load_files.hpp"

#include <unistd.h>

#include <ctime>

#include "base/build.hpp"
#include "base/crl.hpp"
#include "base/keypair.hpp"
#include "base/options.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/ticket_keys.hpp"
#include "config/model.hpp"
#include "config/password.hpp"
#include "console/status.hpp"

namespace ferrulink {

namespace {

// The messages that tell the two sides apart.
struct SideWords {
  // Format strings. The two blank ones take the tunnel index, its label and the entry index; the
  // other three take one file name. The tables below fill them by position, so the order matters.
  const char* blankCert;
  const char* unreadableCert;
  const char* blankKey;
  const char* unreadableKey;
  const char* noPair;
};

constexpr SideWords kServerWords = {
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr SideWords kClientWords = {
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

// Counts tries of the pair, not prompts: the configured pass phrase goes first, which leaves at
// most two prompts.
constexpr int kAttempts = 3;

// One tunnel's files; every failure is a warning that sets failed.
class TunnelLoader {
 public:
  TunnelLoader(size_t index, std::string label, std::string dir, bool prompt)
      : index_(index),
        label_(std::move(label)),
        dir_(std::move(dir)),
        mono_(gOptions.Mono),
        prompt_(prompt) {}

  bool failed() const { return failed_; }

  void caRequired(const Tunnel& t) {
    const std::string& auth = t.Listen.ClientAuth;
    if (Count(t.Listen.Certs) > 0 && Count(t.Listen.CACerts) == 0 &&
        (auth == "any" || auth == "optional" || auth == "required")) {
      Warn(mono_, "The CA certificate is required to validate client certificates: %d:%s.", {index_, label_});
      failed_ = true;
    }
  }

  void certs(List<CertKeyPair>& entries, const SideWords& words) {
    if (!entries) return;
    for (size_t j = 0; j < entries->size(); ++j) entry((*entries)[j], j, words);
  }

  // Resolves the CA names in place and rebuilds the side's CA texts.
  void caList(List<std::string>& names, List<CertItem>& datas) {
    std::vector<CertItem> loaded;
    for (size_t k = 0; k < Count(names); ++k) {
      std::string& name = (*names)[k];
      name = resolve(name);
      auto text = ReadWholeFile(name);
      if (Warn(text.err(), mono_, "Failed to read CA certificate file: %s.", {name})) {
        failed_ = true;
        continue;
      }
      if (PoolCertificates(text.value()).empty()) {
        Warn(mono_, "Falied to load CA certificate file: %s.", {name});
        failed_ = true;
        continue;
      }
      loaded.push_back(CertItem{name, std::move(text.value())});
    }
    datas = std::move(loaded);
  }

  // Resolves the CRL names in place and loads their texts; an unreadable,
  // empty or expired list fails.
  void crlList(OptionalList<std::string>& names, OptionalList<CertItem>& datas) {
    // Texts come from the named files only, never from a hand-written file.
    datas.reset();
    if (!names) return;
    std::vector<CertItem> loaded;
    for (std::string& name : *names) {
      name = resolve(name);
      auto text = ReadWholeFile(name);
      if (Warn(text.err(), mono_, "Failed to read CRL file: %s.", {name})) {
        failed_ = true;
        continue;
      }
      if (Warn(ParseCrls(text.value(), time(nullptr)).err(), mono_, "Failed to load CRL file: %s.", {name})) {
        failed_ = true;
        continue;
      }
      loaded.push_back(CertItem{name, std::move(text.value())});
    }
    datas = std::move(loaded);
  }

  // Reads the ticket key file of a listen side: kept from other users and
  // well formed. Its text is carried as it is; no message quotes it.
  void ticketKeys(std::optional<std::string>& name, std::optional<std::string>& data) {
    data.reset();
    if (!name) return;
    *name = resolve(*name);
    Err err = CheckTicketKeyMode(*name);
    auto text = ReadWholeFile(*name);
    if (!err) err = text.err();
    if (Warn(err, mono_, "Failed to read ticket key file: %s.", {*name})) {
      failed_ = true;
      return;
    }
    TicketKeys keys;
    if (Warn(ParseTicketKeys(text.value(), keys), mono_, "Failed to load ticket key file: %s.", {*name})) {
      failed_ = true;
    }
    data = std::move(text.value());
  }

 private:
  // Trimmed; a relative name is taken against the configuration directory
  // and cleaned, an absolute one is used as written.
  std::string resolve(std::string_view name) const {
    // With the directory /etc/ferrulink, " ca.pem " becomes /etc/ferrulink/ca.pem. A blank name
    // stays empty instead of naming the directory.
    std::string_view trimmed = TrimSpace(name);
    if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
    return JoinPath(dir_, trimmed);
  }

  void readFile(std::string& file, std::string& pem, const char* blank, const char* unreadable, size_t j) {
    if (TrimSpace(file).empty()) {
      Warn(mono_, blank, {index_, label_, j});
      failed_ = true;
      return;
    }
    file = resolve(file);
    auto text = ReadWholeFile(file);
    if (Warn(text.err(), mono_, unreadable, {file})) failed_ = true;
    pem = text ? std::move(text.value()) : std::string();
  }

  void entry(CertKeyPair& e, size_t j, const SideWords& words) {
    const std::string certName = e.CertFile;
    const std::string keyName = e.KeyFile;
    readFile(e.CertFile, e.CertPem, words.blankCert, words.unreadableCert, j);
    readFile(e.KeyFile, e.KeyPem, words.blankKey, words.unreadableKey, j);

    Err last;
    for (int attempt = 1;; ++attempt) {
      auto pair = X509KeyPair(e.CertPem, e.KeyPem, e.Passphrase);
      if (pair) return;
      last = pair.error();
      if (last->text != kIncorrectPassword || attempt == kAttempts) break;
      // The check never prompts: a key that wants a phrase the file does
      // not give says so, rather than that the empty one was wrong.
      if (!prompt_) {
        if (e.Passphrase.empty()) {
          last = MakeError("x509: the key is encrypted and no pass phrase is configured");
        }
        break;
      }
      PasswordResult typed = GetPassword(FormatArgs("Enter %s pass phrase: ", {keyName}), STDERR_FILENO);
      if (!typed.err) e.Passphrase = std::move(typed.text);
    }
    Warn(last, mono_, words.noPair, {certName});
    failed_ = true;
  }

  size_t index_;
  std::string label_;
  std::string dir_;
  bool mono_;
  bool prompt_;
  bool failed_ = false;
};

// " Required " becomes "required".
void normalise(std::string& word) { word = std::string(TrimSpace(ToLowerAscii(word))); }

// check: no prompt, and a failed tunnel is noted instead of ending the
// process.
std::vector<size_t> loadAll(bool check) {
  std::vector<size_t> failed;
  if (!gConfig.Tunnels) return failed;
  const std::string dir = DirPath(gConfigPath);
  auto& tunnels = *gConfig.Tunnels;
  for (size_t i = 0; i < tunnels.size(); ++i) {
    Tunnel& t = tunnels[i];
    normalise(t.Listen.ClientAuth);
    normalise(t.Listen.ClientVerify);
    normalise(t.Connect.ServerVerify);

    TunnelLoader loader(i, t.Name(), dir, !check);
    loader.caRequired(t);
    loader.certs(t.Listen.Certs, kServerWords);
    loader.caList(t.Listen.CACerts, t.Listen.CADatas);
    loader.crlList(t.Listen.CRLs, t.Listen.CRLDatas);
    loader.ticketKeys(t.Listen.TicketKeys, t.Listen.TicketKeysData);
    // A plain backend's files are neither read nor checked.
    if (t.Connect.ConnectTLS) {
      loader.certs(t.Connect.Certs, kClientWords);
      loader.caList(t.Connect.CACerts, t.Connect.CADatas);
      loader.crlList(t.Connect.CRLs, t.Connect.CRLDatas);
    }
    if (!loader.failed()) continue;
    if (!check) Fatal(2, gOptions.Mono, "Failed read certiticate or private key files.");
    failed.push_back(i);
  }
  return failed;
}

}  // namespace

void loadFiles() { loadAll(false); }

std::vector<size_t> CheckFiles() { return loadAll(true); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_CONFIG)
