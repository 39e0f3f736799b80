#include "tunnel/tls_channel.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/build.hpp"
#include "tunnel/conn_log.hpp"

namespace ferrulink {
namespace {

using tls13::kHeader;
using tls13::kMaxCipher;
using tls13::kMaxPlain;
using tls13::kTag;
using tls13::Protection;

// Room for a few full records, so that a burst comes in with few reads.
constexpr size_t kInput = 4 * (kHeader + kMaxCipher);
// The thread's spare input buffer and output string: a connection gives
// them back as it falls idle, and the next read or write on the thread
// takes them instead of allocating its own each time.
thread_local std::unique_ptr<unsigned char[]> tSpareInput;
thread_local std::string tSpareOutput;
// Records without application data in a row before the peer is refused
// (OpenSSL allows 32 empty records).
constexpr unsigned kMaxEmptyRun = 32;
// user_canceled alerts in a row before the peer is refused (OpenSSL's).
constexpr unsigned kMaxCanceledRun = 5;
// Records without data that one read opens before it lets the worker's
// other connections run.
constexpr unsigned kEmptyPerRead = 8;
// The longest post-handshake message taken: a ticket, which is dropped.
constexpr size_t kMaxPostHandshake = 64 * 1024;
// On OpenSSL's record layer: socket reads (of up to a few records each
// with read-ahead) in one read, and the output beyond which none is made.
constexpr unsigned kSocketReadsPerCall = 4;
constexpr size_t kOutputHigh = 64 * 1024;
// RFC 8446 5.5 allows AES-GCM about 2^24.5 records under one key.
constexpr uint64_t kRekeyAfter = uint64_t{1} << 23;

uint32_t be(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// A NewSessionTicket body (RFC 8446 4.6.1) as OpenSSL checks it: 0 when
// well formed, else the alert.
unsigned char ticketFault(const unsigned char* p, size_t n) {
  if (n < 9) return tls13::kDecodeError;
  size_t at = 8;
  size_t nonce = p[at++];
  if (n - at < nonce + 2) return tls13::kDecodeError;
  at += nonce;
  size_t ticket = be(p + at, 2);
  at += 2;
  if (ticket == 0 || n - at < ticket + 2) return tls13::kDecodeError;
  at += ticket;
  size_t extensions = be(p + at, 2);
  at += 2;
  if (n - at != extensions) return tls13::kDecodeError;
  std::string seen;  // two bytes per extension type
  while (at < n) {
    if (n - at < 4) return tls13::kDecodeError;
    std::string type(reinterpret_cast<const char*>(p + at), 2);
    size_t length = be(p + at + 2, 2);
    at += 4;
    if (n - at < length) return tls13::kDecodeError;
    if (type == std::string("\0\x2a", 2) && length != 4) return tls13::kDecodeError;  // early_data
    for (size_t i = 0; i < seen.size(); i += 2) {
      if (seen.compare(i, 2, type) == 0) return tls13::kIllegalParameter;
    }
    seen += type;
    at += length;
  }
  return 0;
}

}  // namespace

struct TlsChannel::State {
  int fd;
  SslPtr ssl;
  RecordSizer sizer;
  bool server;
  bool done = false;
  Error error;
  TlsFacts* facts = nullptr;

  std::string out;  // protected bytes not yet sent
  size_t sent = 0;
  bool closeSent = false;  // close_notify queued: nothing is sent after it
  bool failed = false;     // refused or broken: nothing more is read or sent

  // After a takeover:
  std::unique_ptr<Protection> rd, wr;
  std::unique_ptr<unsigned char[]> in;  // received, only while bytes are in it
  size_t inSize = 0, inStart = 0, inEnd = 0;
  size_t plainAt = 0, plainLeft = 0, recordEnd = 0;  // data of the opened record
  bool ended = false;                                // close_notify received
  std::optional<Io> deferred;                        // the end, after the data before it was handed over
  std::string pieces;                                // a post-handshake message that spans records
  unsigned emptyRun = 0, canceledRun = 0;
  bool updateOwed = false;    // the peer asked for a key update
  unsigned char refusal = 0;  // the alert owed for a refused record
  // On OpenSSL's record layer: reads of the socket in this read call.
  unsigned socketReads = 0;
  bool peerEnded = false;  // the socket read its end of stream
  bool throttled = false;
  uint64_t rekeyAfter = kRekeyAfter;

  State(int f, SslPtr s)
      : fd(f), ssl(std::move(s)), sizer(RecordSizerFor(ssl.get())), server(SSL_is_server(ssl.get()) == 1) {}
  State(int f, TrafficKeys keys, bool isServer)
      : fd(f),
        sizer(false),
        server(isServer),
        done(true),
        rd(std::move(keys.read)),
        wr(std::move(keys.write)) {}

  Io fail(std::string text) {
    error = MakeError(std::move(text));
    failed = true;
    return Io::kFail;
  }
  // A failure found while reading, broken from when it is reported.
  Io lose(std::string text) {
    error = MakeError(std::move(text));
    return Io::kFail;
  }
  // A refusal found while reading: the fatal alert RFC 8446 names for it
  // goes out when the failure is reported (see conclude).
  Io refuse(unsigned char alert, std::string text) {
    error = MakeError(std::move(text));
    refusal = alert;
    return Io::kFail;
  }
  // The end of a read: a refusal is sent, best effort, and the channel is
  // broken from now on.
  Io conclude(Io io) {
    if (io != Io::kFail) return io;
    if (refusal && wr && !closeSent && !failed) {
      const char a[2] = {tls13::kFatal, static_cast<char>(refusal)};
      seal(a, sizeof a, tls13::kAlert);
    }
    refusal = 0;
    failed = true;
    return io;
  }
  Io failSsl(int result) {
    int e = SSL_get_error(ssl.get(), result);
    if (e == SSL_ERROR_WANT_READ) return Io::kWantRead;
    if (e == SSL_ERROR_WANT_WRITE) return Io::kWantWrite;
    if (e == SSL_ERROR_ZERO_RETURN) return Io::kEnd;
    int sys = errno;
    error = e == SSL_ERROR_SYSCALL && sys != 0 ? SysError("tls", sys)
                                               : MakeError(OpenSslErrorText("tls: unexpected end of stream"));
    ERR_clear_error();
    failed = true;
    return Io::kFail;
  }

  // Replaces OpenSSL by the record layer of our own after a TLS 1.3
  // handshake, when every check of the takeover passes.
  void takeOver() {
    auto keys = TakeKeys(ssl.get(), out);
    if (!keys) return;
    rd = std::move(keys->read);
    wr = std::move(keys->write);
    ssl.reset();
  }

  // Appends one protected record of the given inner type. A failure leaves
  // nothing of the record queued, and the channel broken.
  bool seal(const char* data, size_t len, unsigned char type) {
    if (failed) return false;
    size_t at = out.size();
    out.resize(at + kHeader + len + 1 + kTag);
    auto* rec = reinterpret_cast<unsigned char*>(out.data() + at);
    std::memcpy(rec + kHeader, data, len);
    rec[kHeader + len] = type;
    if (!wr->seal(rec, len + 1)) {
      out.resize(at);
      failed = true;
      error = MakeError(OpenSslErrorText("tls: encryption failed"));
      return false;
    }
    return true;
  }

  // A KeyUpdate of our own; the next records go under the next key.
  bool updateKeys(bool request) {
    const char message[5] = {tls13::kKeyUpdate, 0, 0, 1, request ? '\1' : '\0'};
    if (!seal(message, sizeof message, tls13::kHandshake)) return false;
    if (wr->update()) return true;
    fail(OpenSslErrorText("tls: key update failed"));
    return false;
  }

  // One reply, however many requests came while we were silent (4.6.3);
  // none after our close_notify (6.1).
  void answerUpdate() {
    if (!updateOwed) return;
    updateOwed = false;
    if (!closeSent && !failed) updateKeys(false);
  }

  void consumeRecord() {
    inStart = recordEnd;
    plainLeft = 0;
    if (inStart == inEnd) releaseInput();  // an idle connection holds no input buffer
  }

  // A full-size input buffer: the thread's spare if it has one.
  static std::unique_ptr<unsigned char[]> fullInput() {
    return tSpareInput ? std::move(tSpareInput) : std::unique_ptr<unsigned char[]>(new unsigned char[kInput]);
  }

  // An empty input buffer of full size.
  void takeInput() {
    if (inSize == kInput) return;
    in = fullInput();
    inSize = kInput;
    inStart = inEnd = 0;
  }

  void releaseInput() {
    if (inSize == kInput && !tSpareInput) tSpareInput = std::move(in);
    in.reset();
    inSize = inStart = inEnd = 0;
  }

  Io alert(const unsigned char* p, size_t n) {
    // An empty record of a type other than data (RFC 8446 5.4).
    if (n == 0) return refuse(tls13::kUnexpectedMessage, "tls: empty alert record");
    if (n != 2) return refuse(tls13::kDecodeError, "tls: malformed alert");
    if (p[1] == tls13::kCloseNotify) {
      ended = true;
      return Io::kEnd;
    }
    // A closure alert without effect in TLS 1.3; close_notify follows it.
    // OpenSSL takes four in a row.
    if (p[1] == tls13::kUserCanceled) {
      return ++canceledRun < kMaxCanceledRun
                 ? Io::kDone
                 : refuse(tls13::kUnexpectedMessage, "tls: too many warning alerts");
    }
    return lose("tls: alert " + std::to_string(p[1]) + " from the peer");
  }

  // Checked as soon as its header is in: nothing unwanted is gathered.
  Io messageHeader(unsigned char type, size_t length) {
    if (type == tls13::kKeyUpdate) {
      return length == 1 ? Io::kDone : refuse(tls13::kDecodeError, "tls: malformed key update");
    }
    if (type == tls13::kNewSessionTicket && !server) {
      return length <= kMaxPostHandshake ? Io::kDone : refuse(tls13::kDecodeError, "tls: ticket too long");
    }
    return refuse(tls13::kUnexpectedMessage, "tls: unexpected post-handshake message");
  }

  // Tickets are of no use here (no session is kept); key updates are
  // followed, and answered when asked for.
  Io message(unsigned char type, const unsigned char* body, size_t length, bool endsRecord) {
    if (type == tls13::kNewSessionTicket) {
      unsigned char fault = ticketFault(body, length);
      return fault ? refuse(fault, "tls: malformed ticket") : Io::kDone;
    }
    // A key change ends its record (RFC 8446 5.1).
    if (!endsRecord) return refuse(tls13::kUnexpectedMessage, "tls: data after a key update in its record");
    if (body[0] > 1) return refuse(tls13::kIllegalParameter, "tls: bad key update");
    if (!rd->update()) return lose(OpenSslErrorText("tls: key update failed"));
    if (body[0] == 1) updateOwed = true;
    return Io::kDone;
  }

  // A handshake record: whole messages in it are handled in place, a
  // message in pieces is gathered until whole.
  Io handshakeRecord(const unsigned char* p, size_t n) {
    if (n == 0) return refuse(tls13::kUnexpectedMessage, "tls: empty handshake record");
    const unsigned char* data = p;
    size_t size = n;
    if (!pieces.empty()) {
      pieces.append(reinterpret_cast<const char*>(p), n);
      data = reinterpret_cast<const unsigned char*>(pieces.data());
      size = pieces.size();
    }
    size_t at = 0;
    while (size - at >= 4) {
      size_t length = be(data + at + 1, 3);
      if (Io io = messageHeader(data[at], length); io != Io::kDone) return io;
      if (size - at - 4 < length) break;
      if (Io io = message(data[at], data + at + 4, length, at + 4 + length == size); io != Io::kDone)
        return io;
      at += 4 + length;
    }
    if (at == size) {
      std::string().swap(pieces);
    } else if (data == p) {
      pieces.assign(reinterpret_cast<const char*>(data + at), size - at);
    } else {
      pieces.erase(0, at);
    }
    return Io::kDone;
  }

  // Opens the whole record at inStart, straight into dst when it is given.
  Io record(size_t length, unsigned char* dst, size_t& n) {
    unsigned char* rec = in.get() + inStart;
    unsigned char* to = dst ? dst : rec + kHeader;
    recordEnd = inStart + kHeader + length;
    if (!rd->open(rec, length, to)) return refuse(tls13::kBadRecordMac, "tls: bad record MAC");
    size_t k = length - kTag;
    // The whole inner plaintext, padding included (RFC 8446 5.4).
    if (k > kMaxPlain + 1) return refuse(tls13::kRecordOverflow, "tls: record overflow");
    while (k > 0 && to[k - 1] == 0) --k;  // padding
    if (k == 0) return refuse(tls13::kUnexpectedMessage, "tls: record without a content type");
    unsigned char type = to[k - 1];
    size_t plain = k - 1;
    if (!pieces.empty() && type != tls13::kHandshake) {
      return refuse(tls13::kUnexpectedMessage, "tls: record inside a handshake message");
    }
    Io io = Io::kDone;
    if (type == tls13::kApplicationData && plain > 0) {
      emptyRun = canceledRun = 0;
      if (dst) {
        n += plain;
        consumeRecord();
      } else {
        plainAt = static_cast<size_t>(to - in.get());
        plainLeft = plain;
      }
      return Io::kDone;
    }
    if (type == tls13::kAlert) {
      io = alert(to, plain);
    } else if (type == tls13::kHandshake) {
      io = handshakeRecord(to, plain);
    } else if (type != tls13::kApplicationData) {
      io = refuse(tls13::kUnexpectedMessage, "tls: unexpected record type");
    }
    consumeRecord();
    if (io == Io::kDone && ++emptyRun > kMaxEmptyRun) {
      return refuse(tls13::kUnexpectedMessage, "tls: too many records without data");
    }
    return io;
  }

  // In OpenSSL's order, so that both answer alike.
  Io header(const unsigned char* h, size_t length) {
    if (h[1] != 3) return refuse(tls13::kProtocolVersion, "tls: not a TLS record");
    if (h[0] != tls13::kApplicationData)
      return refuse(tls13::kUnexpectedMessage, "tls: unexpected record type");
    if (h[2] != 3) return refuse(tls13::kDecodeError, "tls: bad record version");
    if (length > kMaxCipher) return refuse(tls13::kRecordOverflow, "tls: record overflow");
    if (length <= kTag) return refuse(tls13::kBadRecordMac, "tls: record too short");
    return Io::kDone;
  }

  // The end of the stream waits until the data before it is handed over
  // (and may still be answered).
  Io finish(size_t n, Io io) {
    if (n == 0) return conclude(io);
    deferred = io;
    return Io::kDone;
  }

  // Keeps only the bytes of the record that has not arrived whole.
  void holdRest() {
    size_t have = inEnd - inStart;
    if (have == 0) {
      releaseInput();
    } else if (have < inSize) {
      std::unique_ptr<unsigned char[]> rest(new unsigned char[have]);
      std::memcpy(rest.get(), in.get() + inStart, have);
      in = std::move(rest);
      inSize = inEnd = have;
      inStart = 0;
    }
  }

  Io leanRead(char* buf, size_t len, size_t& n) {
    n = 0;
    if (deferred) return conclude(*deferred);
    if (ended) return Io::kEnd;
    if (failed) return Io::kFail;
    unsigned emptyLeft = kEmptyPerRead;
    for (;;) {
      if (plainLeft > 0) {
        size_t k = std::min(plainLeft, len - n);
        std::memcpy(buf + n, in.get() + plainAt, k);
        plainAt += k;
        plainLeft -= k;
        n += k;
        if (plainLeft == 0) consumeRecord();
        if (n == len) return Io::kDone;
        continue;
      }
      size_t have = inEnd - inStart;
      if (have >= kHeader) {
        const unsigned char* h = in.get() + inStart;
        size_t length = be(h + 3, 2);
        if (Io io = header(h, length); io != Io::kDone) return finish(n, io);
        if (have >= kHeader + length) {
          if (emptyLeft == 0) return n > 0 ? Io::kDone : Io::kAgain;
          size_t before = n;
          // Straight into the caller's buffer when the record fits there.
          auto* direct = len - n >= length - kTag ? reinterpret_cast<unsigned char*>(buf + n) : nullptr;
          if (Io io = record(length, direct, n); io != Io::kDone) return finish(n, io);
          if (n == before && plainLeft == 0) --emptyLeft;
          if (n == len) return Io::kDone;
          continue;
        }
      }
      if (n > 0) return Io::kDone;  // what is here first; the rest on the next call
      if (inSize < kInput) {
        std::unique_ptr<unsigned char[]> grown = fullInput();
        if (have > 0) std::memcpy(grown.get(), in.get() + inStart, have);
        in = std::move(grown);
        inSize = kInput;
        inStart = 0;
        inEnd = have;
      } else if (inStart > 0) {
        std::memmove(in.get(), in.get() + inStart, have);
        inStart = 0;
        inEnd = have;
      }
      ssize_t got = recv(fd, in.get() + inEnd, inSize - inEnd, MSG_DONTWAIT);
      if (got > 0) {
        inEnd += static_cast<size_t>(got);
        continue;
      }
      if (got == 0) {
        // A peer that has had our close_notify may close without its own
        // (nginx does): its end is whole, as HAProxy and OpenSSL's
        // SSL_OP_IGNORE_UNEXPECTED_EOF take it. Before that, a truncation
        // is answered as OpenSSL does on a socket: decode_error.
        if (closeSent) {
          ended = true;
          return Io::kEnd;
        }
        return conclude(refuse(tls13::kDecodeError, "tls: end of stream without close_notify"));
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        holdRest();
        return Io::kWantRead;
      }
      if (errno != EINTR) {
        error = SysError("tls", errno);
        return conclude(Io::kFail);
      }
    }
  }
};

namespace {

// The write side of OpenSSL's BIO: the channel's output (nothing after
// close_notify). The read side: the socket itself.
int bioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<TlsChannel::State*>(BIO_get_data(b));
  if (!s->closeSent) s->out.append(data, static_cast<size_t>(len));
  return len;
}

// Hands OpenSSL up to len of the bytes read ahead into the input buffer.
int fromInput(TlsChannel::State* s, char* buf, int len) {
  size_t k = std::min(static_cast<size_t>(len), s->inEnd - s->inStart);
  std::memcpy(buf, s->in.get() + s->inStart, k);
  s->inStart += k;
  if (s->inStart == s->inEnd) s->releaseInput();
  return static_cast<int>(k);
}

int bioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<TlsChannel::State*>(BIO_get_data(b));
  if (s->inEnd > s->inStart) return fromInput(s, buf, len);
  // After the handshake one SSL_read takes only so much from the socket,
  // and nothing while output piles up: OpenSSL goes on through records
  // without data (key updates with their replies) as long as any arrive.
  if (s->done && (s->socketReads >= kSocketReadsPerCall || s->out.size() - s->sent > kOutputHigh)) {
    s->throttled = true;
    BIO_set_retry_read(b);
    return -1;
  }
  ++s->socketReads;
  // In the handshake OpenSSL reads each record's header and body apart
  // (its own read-ahead would keep bytes a takeover cannot have): here a
  // flight comes in with one read, into the input buffer, where what the
  // handshake leaves is the record layer's after a takeover.
  const bool ahead = !s->done;
  if (ahead) s->takeInput();
  char* into = ahead ? reinterpret_cast<char*>(s->in.get()) : buf;
  const size_t room = ahead ? s->inSize : static_cast<size_t>(len);
  ssize_t n;
  // A retry means the socket had nothing: the wait that follows needs a
  // new event to end.
  do {
    n = recv(s->fd, into, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (ahead) {
    if (n > 0) {
      s->inStart = 0;
      s->inEnd = static_cast<size_t>(n);
      return fromInput(s, buf, len);
    }
    s->releaseInput();
  }
  if (n == 0) s->peerEnded = true;
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
  return -1;
}

// At an end of stream that OpenSSL sees as such it queues decode_error, as
// on a socket of its own. Not in a connect-side handshake, whose failure
// keeps its message.
long bioCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd != BIO_CTRL_EOF) return 0;
  auto* s = static_cast<TlsChannel::State*>(BIO_get_data(b));
  return s->peerEnded && (s->done || s->server) ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* channelMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ferrulink channel");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsChannel::TlsChannel(int fd, SslPtr ssl) : s_(std::make_unique<State>(fd, std::move(ssl))) {
  BIO* bio = BIO_new(channelMethod());
  // Only memory can be short here: the connection ends like any other
  // whose allocation failed.
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, s_.get());
  SSL_set_bio(s_->ssl.get(), bio, bio);
  WatchHandshake(s_->ssl.get());
}

TlsChannel::TlsChannel(int fd, TrafficKeys keys, bool server)
    : s_(std::make_unique<State>(fd, std::move(keys), server)) {}

TlsChannel::~TlsChannel() = default;
TlsChannel::TlsChannel(TlsChannel&&) noexcept = default;
TlsChannel& TlsChannel::operator=(TlsChannel&&) noexcept = default;

void TlsChannel::detach() {
  if (s_) s_->fd = -1;
}

bool TlsChannel::outputPending() const { return s_->sent < s_->out.size(); }
bool TlsChannel::handshakeDone() const { return s_->done; }
bool TlsChannel::failed() const { return s_->failed; }
bool TlsChannel::peerEnded() const { return s_->peerEnded; }
std::string TlsChannel::takeOutput() {
  std::string rest = s_->out.substr(s_->sent);
  std::string().swap(s_->out);
  s_->sent = 0;
  return rest;
}
SSL* TlsChannel::ssl() const { return s_->ssl.get(); }
void TlsChannel::recordFacts(TlsFacts* into) { s_->facts = into; }
const Error& TlsChannel::error() const { return s_->error; }
size_t TlsChannel::inputHeld() const { return s_->inSize + s_->pieces.size(); }
void TlsChannel::setRekeyInterval(uint64_t records) { s_->rekeyAfter = std::max<uint64_t>(records, 2); }

TlsChannel::Io TlsChannel::handshake() {
  State& s = *s_;
  if (s.done) return Io::kDone;
  ERR_clear_error();
  int r = SSL_do_handshake(s.ssl.get());
  if (r != 1) return s.failSsl(r);
  s.done = true;
  if (s.facts) *s.facts = ReadTlsFacts(s.ssl.get());
  s.takeOver();
  // OpenSSL's record layer goes on. From now on only reads read, so
  // records that arrive together may come in with one system call without
  // hiding any from the socket's readiness.
  if (s.ssl) SSL_set_read_ahead(s.ssl.get(), 1);
  return Io::kDone;
}

TlsChannel::Io TlsChannel::read(char* buf, size_t len, size_t& n) {
  State& s = *s_;
  n = 0;
  if (!s.done) {
    Io io = handshake();
    if (io != Io::kDone) return io;
  }
  if (s.rd) {
    Io io = s.leanRead(buf, len, n);
    s.answerUpdate();
    return io;
  }
  if (s.failed) return Io::kFail;
  ERR_clear_error();
  s.socketReads = 0;
  s.throttled = false;
  int r = SSL_read_ex(s.ssl.get(), buf, len, &n);
  if (r == 1) return Io::kDone;
  Io io = s.failSsl(r);
  // Held back above, not waiting for the socket: more may be there.
  return io == Io::kWantRead && s.throttled ? Io::kAgain : io;
}

TlsChannel::Io TlsChannel::write(const char* data, size_t len, size_t& consumed) {
  State& s = *s_;
  consumed = 0;
  if (!s.done) {
    Io io = handshake();
    if (io != Io::kDone) return io;
  }
  if (s.failed) return Io::kFail;
  if (s.closeSent) return s.fail("tls: write after close_notify");
  if (s.wr) {
    s.answerUpdate();
    // Room for the records' headers and tags too (a small record is
    // about 1.4 KB, its protection 22 bytes).
    if (s.out.empty()) {
      size_t want = std::min(len, size_t{256 * 1024}) * 33 / 32 + 64;
      if (tSpareOutput.capacity() >= want) s.out.swap(tSpareOutput);
      s.out.reserve(want);
    }
  }
  while (consumed < len) {
    size_t chunk = std::min(len - consumed, s.sizer.limit());
    size_t written = 0;
    if (s.wr) {
      chunk = std::min(chunk, kMaxPlain);
      if (s.wr->seq() + 1 >= s.rekeyAfter && !s.updateKeys(false)) return Io::kFail;
      if (!s.seal(data + consumed, chunk, tls13::kApplicationData)) return Io::kFail;
      written = chunk;
    } else {
      ERR_clear_error();
      int r = SSL_write_ex(s.ssl.get(), data + consumed, chunk, &written);
      if (r != 1) return s.failSsl(r);
    }
    s.sizer.sent(written);
    consumed += written;
  }
  return Io::kDone;
}

TlsChannel::Io TlsChannel::flush() {
  State& s = *s_;
  while (s.sent < s.out.size()) {
    ssize_t n = send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      s.sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Io::kWantWrite;
    } else if (n < 0 && errno != EINTR) {
      s.error = SysError("tls", errno);
      s.failed = true;
      return Io::kFail;
    }
  }
  // An idle connection keeps no output buffer.
  s.out.clear();
  if (tSpareOutput.capacity() < s.out.capacity()) tSpareOutput.swap(s.out);
  std::string().swap(s.out);
  s.sent = 0;
  return Io::kDone;
}

TlsChannel::Io TlsChannel::shutdown() {
  State& s = *s_;
  if (s.closeSent) return Io::kDone;
  if (s.failed) return Io::kFail;
  if (s.wr) {
    const char alert[2] = {tls13::kWarning, tls13::kCloseNotify};
    if (!s.seal(alert, sizeof alert, tls13::kAlert)) return Io::kFail;
    s.closeSent = true;
    return Io::kDone;
  }
  ERR_clear_error();
  // The peer's end without its close_notify is whole from now on, as on
  // the own record layer.
  SSL_set_options(s.ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // 0 is not a failure: close_notify is queued and the peer's not awaited.
  int r = SSL_shutdown(s.ssl.get());
  s.closeSent = true;
  return r >= 0 ? Io::kDone : s.failSsl(r);
}

TlsChannel::Io TlsChannel::abort() {
  State& s = *s_;
  // After close_notify nothing more may be sent.
  if (!s.wr || s.closeSent) return Io::kFail;
  const char alert[2] = {SSL3_AL_FATAL, TLS1_AD_INTERNAL_ERROR};
  return s.seal(alert, sizeof alert, SSL3_RT_ALERT) ? Io::kDone : s.fail("tls: encryption failed");
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
