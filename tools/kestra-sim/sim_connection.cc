/*
 * Runs one simulator connection, driven by the thread that calls Run. Each Connection owns either
 * a TLS link to a gateway or a plain TCP link for fast FTP. Run does the TLS handshake, then
 * loops: it sends whatever other threads queued with Post, waits on both the link and a wake
 * eventfd, and reads one framed message at a time. Handle then dispatches each message by its
 * two-character MSGTYPE. Answers go through Reply, which applies the fault switches, and Send,
 * which signs, packs and writes. Service logons register the connection in core_.services under
 * services_lock, and Unregister removes that entry.
 */
#include "kestra-sim/sim_connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/file_util.h"
#include "qelt/signature.h"
#include "wire/record_codec.h"
#include "wire/service_records.h"

namespace veld::sim {

// Builds the 32-character registry key by padding or cutting domain and name to 16 characters
// each. For example, "AB" and "CD" give "AB" plus 14 spaces, then "CD" plus 14 spaces.
std::string ServiceKey(const std::string& domain, const std::string& name) {
  char key[33];
  std::snprintf(key, sizeof key, "%-16.16s%-16.16s", domain.c_str(), name.c_str());
  return key;
}

Connection::Connection(SimCore& core, platform::UniqueFd fd, bool tls, std::string peer)
    : core_(core), tls_(tls), peer_(std::move(peer)) {
  // Post writes to this non-blocking eventfd. Run waits on it together with the link, so queued
  // messages go out without waiting for peer traffic.
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (tls_) {
    auto link = std::make_unique<TlsLink>(std::move(fd), core_.ssl_ctx.get(), core_.stop);
    // The raw pointer is taken before link_ takes ownership; it gives typed access to Accept,
    // Reset and the peer certificate.
    tls_link_ = link.get();
    link_ = std::move(link);
  } else {
    link_ = std::make_unique<TcpLink>(std::move(fd), core_.stop);
  }
}

Connection::~Connection() = default;

void Connection::Post(Bytes msg, bool sign) {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    // Only the queue is touched under the lock; the owner thread sends the message later in
    // FlushQueue.
    queue_.emplace_back(std::move(msg), sign);
  }
  const uint64_t one = 1;
  // Adds 1 to the eventfd counter so the wait in Run returns early; the write's result is not
  // checked.
  [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
}

bool Connection::FlushQueue() {
  while (true) {
    std::pair<Bytes, bool> item;
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      if (queue_.empty()) return true;
      // One item is taken per lock and sent outside it, so Post from another thread never waits on
      // a network write.
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Queued messages are sent with faults off, so no mid-frame cut applies to them. Reply's delay
    // and MSGTYPE swap are also skipped, but signing is still done when requested.
    if (!Send(std::move(item.first), item.second, false)) return false;
  }
}

// Polls the shared stop flag every 100 ms; SilentMidFrame uses it to hold the link open without
// sending anything.
void Connection::WaitForStop() {
  while (!core_.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void Connection::Run() {
  const char* kind = tls_ ? "tls" : "ftp";
  if (tls_) {
    std::string error;
    // The handshake is limited to 30 seconds. On failure the thread returns without Unregister,
    // since nothing has been registered yet.
    if (!tls_link_->Accept(30000, &error)) {
      core_.log.Line("%s %s: handshake refused: %s", kind, peer_.c_str(), error.c_str());
      return;
    }
    if (qelt::QELT_GetCertInfoEx(tls_link_->peer_certificate(), &peer_info_) == 1) {
      // Copies 8 bytes, and c_str stops at the first NUL before trimming, so the field need not be
      // terminated. If reading the certificate fails, cert_user_ stays empty and no gate matches
      // at logon.
      cert_user_ = Trimmed(std::string(peer_info_.cert_user, 8).c_str());
    }
    core_.log.Line("tls %s: handshake ok, certificate user '%s'", peer_.c_str(),
                   cert_user_.c_str());
  } else {
    core_.log.Line("ftp %s: connected", peer_.c_str());
  }
  while (!core_.stop.load()) {
    // Queued messages are sent on every pass. A Post is therefore delivered within one 200 ms wait
    // even if the wake signal is missed.
    if (!FlushQueue()) break;
    // When the link reports buffered input, the wait is skipped and reading starts at once.
    if (!link_->Pending()) {
      // A negative result ends the loop, and 0 is a timeout that loops again to check stop and the
      // queue. A result of 2 means the eventfd fired, and its counter is drained. Any other value
      // falls through to reading.
      const int r = link_->WaitReadable(wake_.get(), 200);
      if (r < 0) break;
      if (r == 0) continue;
      if (r == 2) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = read(wake_.get(), &count, sizeof count);
        continue;
      }
    }
    Bytes msg;
    uint8_t probe = 0;
    // A one-byte probe separates a closed link (negative) from no data yet (0) before a full frame
    // read begins.
    const int n = link_->TryRead(&probe, 1);
    if (n < 0) {
      core_.log.Line("%s %s: peer closed the connection", kind, peer_.c_str());
      break;
    }
    if (n == 0) continue;
    msg.push_back(probe);
    // A framing or handler failure ends the connection; the stream is never resynchronised.
    if (!ReadFrame(&msg)) break;
    if (!Handle(msg)) break;
  }
  // Drops this connection's service registration and routing entry, however the loop ended.
  Unregister();
  core_.log.Line("%s %s: connection ended", kind, peer_.c_str());
}

// `*plain` holds the first prefix byte on entry and the expanded message on success.
bool Connection::ReadFrame(Bytes* plain) {
  const char* kind = tls_ ? "tls" : "ftp";
  uint8_t prefix[kSslHeadLen];
  // The probe byte from Run is the first prefix byte, so only kSslHeadLen - 1 more bytes are read
  // here.
  prefix[0] = (*plain)[0];
  if (!link_->ReadExact(prefix + 1, kSslHeadLen - 1)) {
    core_.log.Line("%s %s: connection ended inside a frame prefix", kind, peer_.c_str());
    return false;
  }
  SslHead head{};
  std::string error;
  // max_frame is passed in so the prefix is checked before the payload buffer is sized from
  // PkgSize.
  if (!ParseServerPrefix(prefix, core_.config.max_frame, &head, &error)) {
    core_.log.Line("%s %s: bad frame prefix, connection ended: %s", kind, peer_.c_str(),
                   error.c_str());
    return false;
  }
  Bytes packed(static_cast<uint32_t>(head.PkgSize));
  if (!link_->ReadExact(packed.data(), packed.size())) {
    core_.log.Line("%s %s: connection ended inside a frame of %u bytes", kind, peer_.c_str(),
                   static_cast<uint32_t>(head.PkgSize));
    return false;
  }
  // Expand writes the plain message into *plain, again bounded by max_frame; any failure ends the
  // connection.
  if (!core_.codec.Expand(head, packed, core_.config.max_frame, plain, &error)) {
    core_.log.Line("%s %s: %s, connection ended", kind, peer_.c_str(), error.c_str());
    return false;
  }
  // %.2s prints only the MSGTYPE at the start of the plain message.
  core_.log.Line("%s %s: recv %.2s zip=%c size=%zu", kind, peer_.c_str(),
                 reinterpret_cast<const char*>(plain->data()), head.ZipFlag, plain->size());
  return true;
}

bool Connection::Handle(const Bytes& msg) {
  const std::string type(reinterpret_cast<const char*>(msg.data()), kMsgTypeLen);
  // Logon, logoff and SSL reset are served before logon, but only on TLS; on the FTP link these
  // types fall through to the checks below.
  if (tls_ && (type == "10" || type == "14")) return HandleLogon(msg, type == "14");
  if (tls_ && (type == "12" || type == "16")) return HandleLogoff(msg, type == "16");
  if (tls_ && type == "20") return HandleReset();
  // Every other TLS message needs a successful logon first. FTP links have no logon and skip this
  // check.
  if (tls_ && !logged_on_) {
    core_.log.Line("tls %s: %s before logon, connection ended", peer_.c_str(), type.c_str());
    return false;
  }
  if (!tls_ && type == "  ") {
    // What a client frame looks like when read as a server frame: its 8 blank filler bytes
    // stand where MSGTYPE belongs and the frame's end is lost. Reading on would only
    // misread every later frame.
    core_.log.Line(
        "ftp %s: blank MSGTYPE, a client frame (17-byte prefix)? This port takes server "
        "frames (9-byte prefix) from a gateway; connection ended",
        peer_.c_str());
    return false;
  }
  // Transaction ids are served on both kinds of link; on TLS they need a logon first.
  if (type == "22") return HandleTransId(msg);
  if (!ReplyTypeOf(type).empty()) return HandleRequest(msg);
  if (IsBusinessReply(type)) return HandleServiceReply(msg);
  // Unknown types are logged and skipped; returning true keeps the connection open.
  core_.log.Line("%s %s: MSGTYPE %s not served, ignored", tls_ ? "tls" : "ftp", peer_.c_str(),
                 type.c_str());
  return true;
}

bool Connection::HandleLogon(const Bytes& msg, bool service) {
  // A logon must be exactly one message header long; any other size ends the connection.
  if (msg.size() != kMsgHeadLen) {
    core_.log.Line("tls %s: logon of %zu bytes, connection ended", peer_.c_str(), msg.size());
    return false;
  }
  SrvLogon in{};
  DecodeRecord(msg.data() + kMsgTypeLen, kSrvLogonLen, kSrvLogonIn, &in);
  const std::string cert_user = Trimmed(in.CertUser);
  const std::string user = Trimmed(in.UserCode);
  const std::string password = Trimmed(in.GatePassword);
  const std::string product(in.Product, 15);
  core_.log.Line("tls %s: logon %s cert=%s user=%s product=%s domain=%s name=%s", peer_.c_str(),
                 service ? "service" : "client", cert_user.c_str(), user.c_str(), product.c_str(),
                 Trimmed(in.ServiceDomain).c_str(), Trimmed(in.ServiceName).c_str());
  std::string refusal;
  // The gate is looked up by the certificate's user, not by the name inside the message; that name
  // must then match it.
  const auto gate = core_.config.gates.find(cert_user_);
  const bool any_user = std::find(core_.config.users.begin(), core_.config.users.end(), "*") !=
                        core_.config.users.end();
  // Checks run in this order and the first failure names the refusal. A refused logon still gets
  // an 'F' answer and keeps the connection.
  if (core_.config.behaviour.refuse_logon) {
    refusal = "logon refused (RefuseLogon)";
  } else if (gate == core_.config.gates.end()) {
    refusal = "gate " + cert_user_ + " unknown";
  } else if (cert_user != cert_user_) {
    refusal = "certificate user does not match the link";
  } else if (password != Trimmed(gate->second.c_str())) {
    refusal = "wrong gate password";
  } else if (user != cert_user_ && !any_user &&
             std::find(core_.config.users.begin(), core_.config.users.end(), user) ==
                 core_.config.users.end()) {
    // A user is accepted when it is the gate user itself, when [Users] holds "*", or when it is
    // listed there.
    refusal = "user " + user + " not accepted";
  } else if (service && (Trimmed(in.ServiceDomain).empty() || Trimmed(in.ServiceName).empty())) {
    refusal = "service logon without domain and name";
  }
  SrvLogonAns ans{};
  SetField(ans.Field1, cert_user_);
  SetField(ans.Field2, user);
  if (refusal.empty()) {
    char id[16];
    // The shared counter is taken modulo 10000000 to fit seven digits. Counter 42 gives
    // "S0000042", and 10000042 gives that same id again.
    std::snprintf(id, sizeof id, "S%07u", core_.next_session.fetch_add(1) % 10000000u);
    session_id_ = id;
    ans.Result = 'S';
    SetField(ans.SessionId, session_id_);
    SetField(ans.Field5, user);
    SetField(ans.Field6, "KESTRA");
    SetField(ans.Field7, "000000");
    ans.Field8 = '0';
    // The 10-character table version starts the message text.
    SetField(ans.Message, core_.config.table_version + " logon accepted");
    logged_on_ = true;
    if (service) {
      // Any earlier registration of this connection is dropped first, so one connection holds at
      // most one service key.
      Unregister();
      service_key_ = ServiceKey(Trimmed(in.ServiceDomain), Trimmed(in.ServiceName));
      std::lock_guard<std::mutex> hold(core_.services_lock);
      // A later service logon with the same domain and name replaces this entry. The weak_ptr
      // keeps the registry from holding the connection alive.
      core_.services[service_key_] = weak_from_this();
    }
    core_.log.Line("tls %s: logon accepted, session %s", peer_.c_str(), session_id_.c_str());
  } else {
    ans.Result = 'F';
    ans.Field8 = '0';
    SetField(ans.Message, refusal);
    core_.log.Line("tls %s: logon refused: %s", peer_.c_str(), refusal.c_str());
  }
  uint8_t body[kSrvLogonAnsLen];
  EncodeRecord(ans, kSrvLogonAnsOut, body, sizeof body);
  // Answered unsigned through Reply, so the fault switches apply: "15" for a service logon, "11"
  // for a client logon.
  return Reply(BuildBodyMessage(service ? "15" : "11", body), false);
}

bool Connection::HandleLogoff(const Bytes& msg, bool service) {
  SrvLogon in{};
  // Short logoffs are still accepted. The record is decoded only when the header is complete;
  // otherwise the fields stay zeroed and the user reads as empty.
  if (msg.size() >= kMsgHeadLen)
    DecodeRecord(msg.data() + kMsgTypeLen, kSrvLogonLen, kSrvLogonIn, &in);
  core_.log.Line("tls %s: logoff %s user=%s", peer_.c_str(), service ? "service" : "client",
                 Trimmed(in.UserCode).c_str());
  Unregister();
  // Logoff always succeeds and clears the logged-on state but keeps the TLS link, so a new logon
  // may follow.
  logged_on_ = false;
  SrvLogonAns ans{};
  SetField(ans.Field1, cert_user_);
  SetField(ans.Field2, Trimmed(in.UserCode));
  ans.Result = 'S';
  SetField(ans.SessionId, session_id_);
  ans.Field8 = '0';
  SetField(ans.Message, "logoff done");
  uint8_t body[kSrvLogonAnsLen];
  EncodeRecord(ans, kSrvLogonAnsOut, body, sizeof body);
  return Reply(BuildBodyMessage(service ? "17" : "13", body), false);
}

bool Connection::HandleReset() {
  core_.log.Line("tls %s: SSL reset requested", peer_.c_str());
  const SimBehaviour& b = core_.config.behaviour;
  // The delay is applied by hand here because the acknowledgement goes through Send, not Reply.
  if (b.delay_reply_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_reply_ms));
  // Frames queued for this link until now (also during the delay) go out before "21".
  if (!FlushQueue()) return false;
  // The acknowledgement is a header of blanks that carries only the MSGTYPE.
  Bytes ack(kMsgHeadLen, ' ');
  std::memcpy(ack.data(), b.wrong_reply_type ? "99" : "21", kMsgTypeLen);
  // faults is true, so a mid-frame cut can hit this acknowledgement and end the link before the
  // new handshake.
  if (!Send(std::move(ack), false, true)) return false;
  std::string error;
  // A new TLS handshake on the same socket follows the acknowledgement, again limited to 30
  // seconds.
  if (!tls_link_->Reset(30000, &error)) {
    core_.log.Line("tls %s: SSL reset handshake failed: %s", peer_.c_str(), error.c_str());
    return false;
  }
  // The new session may carry another certificate: signatures and logons follow it.
  peer_info_ = qelt::CertInfo{};
  // The info is cleared first, so if this read fails no key from the old certificate remains, and
  // CheckSignature then returns -1.
  qelt::QELT_GetCertInfoEx(tls_link_->peer_certificate(), &peer_info_);
  const std::string user = Trimmed(std::string(peer_info_.cert_user, 8).c_str());
  // A different certificate user ends the connection, so the existing logon only continues for the
  // same user.
  if (user != cert_user_) {
    core_.log.Line(
        "tls %s: SSL reset brought certificate user '%s' instead of '%s', "
        "connection ended",
        peer_.c_str(), user.c_str(), cert_user_.c_str());
    return false;
  }
  core_.log.Line("tls %s: SSL reset done, new handshake ok", peer_.c_str());
  return true;
}

bool Connection::HandleTransId(const Bytes& msg) {
  // Like a logon, the request must be exactly one header long.
  if (msg.size() != kMsgHeadLen) {
    core_.log.Line("tls %s: transaction-id request of %zu bytes, connection ended", peer_.c_str(),
                   msg.size());
    return false;
  }
  TransQuery q{};
  DecodeRecord(msg.data() + kMsgTypeLen, kTransQueryLen, kTransQueryIn, &q);
  TransAnswer a{};
  SetField(a.Field1, Trimmed(q.SessionId));
  SetField(a.RetCode, "0000");
  char id[32];
  // The shared counter is printed as 16 zero-padded digits, so 5 becomes "0000000000000005".
  std::snprintf(id, sizeof id, "%016llu",
                static_cast<unsigned long long>(core_.next_trans.fetch_add(1)));
  SetField(a.TransId, id);
  a.SigFlag = core_.config.behaviour.trans_sig_flag;
  SetField(a.Field5, "0001");
  SetField(a.Message, "transaction id issued");
  core_.log.Line("%s %s: transaction id %s for %s/%s/%s", tls_ ? "tls" : "ftp", peer_.c_str(), id,
                 Trimmed(q.ServiceDomain).c_str(), Trimmed(q.ServiceName).c_str(),
                 Trimmed(q.ServiceType).c_str());
  uint8_t body[kTransAnswerLen];
  EncodeRecord(a, kTransAnswerOut, body, sizeof body);
  return Reply(BuildBodyMessage("23", body), false);
}

void Connection::KeepSigned(const Bytes& msg, size_t signed_len) {
  // Files are numbered by a shared counter; value 3 gives signed-3.dat and signed-3.sig inside
  // SignedDir, which ends with '/'.
  const std::string base =
      core_.config.signed_dir + "signed-" + std::to_string(core_.next_signed++);
  // The .sig file is written only if the .dat write succeeded; the log says whether both were
  // written.
  const bool kept =
      platform::WriteFileAtomically(
          base + ".dat", std::string_view(reinterpret_cast<const char*>(msg.data()), signed_len)) &&
      platform::WriteFileAtomically(
          base + ".sig",
          std::string_view(reinterpret_cast<const char*>(msg.data() + signed_len), kSigLen));
  core_.log.Line("tls %s: signed message %s %s", peer_.c_str(), kept ? "kept as" : "NOT kept as",
                 base.c_str());
}

int Connection::CheckSignature(const Bytes& msg, const SplitMsg& m) {
  // Returns -1 when no public key came from the peer certificate; nothing is verified or kept
  // then.
  if (!peer_info_.public_key) return -1;
  // The signed span is the header plus the data part, and the kSigLen-byte signature follows right
  // after it.
  const size_t signed_len = kMsgHeadLen + m.data_size;
  // Saved before verifying, so messages with bad signatures are kept too.
  if (!core_.config.signed_dir.empty()) KeepSigned(msg, signed_len);
  int verified = 0;
  const int rc = qelt::QELT_Verify(1024, peer_info_.public_key.get(), msg.data(),
                                   static_cast<uint32_t>(signed_len), msg.data() + signed_len,
                                   kSigLen, &verified);
  // Both the call and the verdict must be 1; an error in the call counts as a bad signature.
  return rc == 1 && verified == 1 ? 1 : 0;
}

bool Connection::Reply(Bytes msg, bool sign) {
  const SimBehaviour& b = core_.config.behaviour;
  if (b.delay_reply_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_reply_ms));
  // The MSGTYPE is swapped before Send signs the message, so the signature covers "99".
  if (b.wrong_reply_type) std::memcpy(msg.data(), "99", kMsgTypeLen);
  return Send(std::move(msg), sign, true);
}

bool Connection::Send(Bytes msg, bool sign, bool faults) {
  const SimBehaviour& b = core_.config.behaviour;
  // Signing needs a full header plus kSigLen bytes of room at the end; a shorter message is sent
  // unsigned with no log line. The signature overwrites those last kSigLen bytes.
  if (sign && msg.size() >= kMsgHeadLen + kSigLen) {
    const size_t signed_len = msg.size() - kSigLen;
    uint32_t sig_len = kSigLen;
    if (qelt::QELT_Sign(256, core_.sign_key(), msg.data(), static_cast<uint32_t>(signed_len),
                        msg.data() + signed_len, &sig_len) != 1) {
      core_.log.Line("signing a reply failed, connection ended");
      return false;
    }
    // BadSignature flips bits in one byte of the finished signature and keeps its length.
    if (b.bad_signature) msg[signed_len + 7] ^= 0x5a;
  }
  Bytes frame;
  // With force_zip 0 the codec picks the form by size; '1' or '2' forces that form.
  if (!core_.codec.Pack(msg, b.force_zip, &frame)) {
    core_.log.Line("packing a reply failed, connection ended");
    return false;
  }
  const char* kind = tls_ ? "tls" : "ftp";
  if (faults && (b.close_mid_frame || b.silent_mid_frame)) {
    // Half the packed frame is written, using integer division (101 bytes sends 50). The write
    // result is ignored since the connection ends either way.
    link_->WriteAll(frame.data(), frame.size() / 2);
    core_.log.Line("%s %s: sent %.2s cut after %zu of %zu bytes (%s)", kind, peer_.c_str(),
                   reinterpret_cast<const char*>(msg.data()), frame.size() / 2, frame.size(),
                   b.close_mid_frame ? "CloseMidFrame" : "SilentMidFrame");
    // CloseMidFrame wins when both switches are set. SilentMidFrame holds the thread, and so the
    // link, until the simulator stops, then still ends the connection.
    if (b.silent_mid_frame && !b.close_mid_frame) WaitForStop();
    return false;
  }
  if (!link_->WriteAll(frame.data(), frame.size())) {
    core_.log.Line("%s %s: send failed, connection ended", kind, peer_.c_str());
    return false;
  }
  // The fifth byte of the packed frame is printed as the zip flag.
  core_.log.Line("%s %s: sent %.2s zip=%c size=%zu%s", kind, peer_.c_str(),
                 reinterpret_cast<const char*>(msg.data()), static_cast<char>(frame[4]), msg.size(),
                 sign ? " signed" : "");
  return true;
}

void Connection::Unregister() {
  std::lock_guard<std::mutex> hold(core_.services_lock);
  if (!service_key_.empty()) {
    auto it = core_.services.find(service_key_);
    // The entry is erased only while it still points to this connection. A newer service logon
    // with the same key from another connection keeps its entry.
    if (it != core_.services.end() && it->second.lock().get() == this) core_.services.erase(it);
    service_key_.clear();
  }
  // The routed entry is removed in every case, under the same lock, even when no service key was
  // set.
  core_.routed.erase(this);
}

}  // namespace veld::sim
