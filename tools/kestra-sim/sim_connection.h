// One peer connection of the simulator: a TLS link from a gateway (logon, logoff, SSL
// reset, transaction ids, file download, business-hall requests, business traffic) or a
// plain fast-FTP link (business traffic and files, no logon). Its thread owns the link;
// other threads hand it messages with Post, which the owner thread sends.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "kestra-sim/sim_core.h"
#include "kestra-sim/sim_link.h"
#include "kestra-sim/sim_message.h"
#include "platform/socket.h"
#include "qelt/cert_info.h"

namespace veld::sim {

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  // `tls` selects the gateway link (TlsLink) or the fast-FTP link (TcpLink). `peer` is
  // the peer's address for the log.
  Connection(SimCore& core, platform::UniqueFd fd, bool tls, std::string peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Thread body: handshake (TLS), then frames until the peer closes, a fault ends the
  // link, or the simulator stops. Never throws.
  void Run();
  // Queues `msg` (a plain message) for sending; `sign` appends the server's signature
  // (the message then ends with 128 bytes of room). Safe from any thread.
  void Post(Bytes msg, bool sign);

 private:
  bool ReadFrame(Bytes* plain);
  bool Handle(const Bytes& msg);
  bool HandleLogon(const Bytes& msg, bool service);
  bool HandleLogoff(const Bytes& msg, bool service);
  bool HandleReset();
  bool HandleTransId(const Bytes& msg);
  bool HandleRequest(const Bytes& msg);
  bool HandleServiceReply(const Bytes& msg);
  bool HandleFile(const Bytes& msg, const SplitMsg& m, bool sign);
  bool HandleHall(const Bytes& msg, const SplitMsg& m, bool sign);
  // Verifies the peer's signature at the end of `msg`. 1 good, 0 bad, -1 no certificate.
  int CheckSignature(const Bytes& msg, const SplitMsg& m);
  // Keeps the signed bytes and the signature of `msg` in the configured SignedDir.
  void KeepSigned(const Bytes& msg, size_t signed_len);
  // Sends a reply to what the peer sent, with the fault switches applied. False ends
  // the connection.
  bool Reply(Bytes msg, bool sign);
  // Signs (when asked), packs and writes one message. False ends the connection.
  bool Send(Bytes msg, bool sign, bool faults);
  bool FlushQueue();
  void Unregister();
  void WaitForStop();

  SimCore& core_;
  const bool tls_;
  const std::string peer_;
  std::unique_ptr<Link> link_;
  TlsLink* tls_link_ = nullptr;  // link_ when tls_
  platform::UniqueFd wake_;      // eventfd that Post signals
  qelt::CertInfo peer_info_;
  std::string cert_user_;  // commonName of the peer certificate, trimmed
  bool logged_on_ = false;
  std::string session_id_;
  std::string service_key_;  // set while a service session is registered

  std::mutex queue_lock_;
  std::deque<std::pair<Bytes, bool>> queue_;  // guarded by queue_lock_
};

}  // namespace veld::sim
