// One workstation connection to the gateway: the challenge, the E0/E8 logon with the
// password proof, the session key, then encrypted requests and replies with data streamed
// from and to files, and the logout. Owns its socket; one thread per session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "veldclient/byte_stream.h"
#include "veldclient/client_status.h"
#include "veldclient/frame_channel.h"
#include "veldclient/logon_crypto.h"
#include "veldclient/message.h"
#include "veldclient/transport.h"

namespace veld::client {

struct Credentials {
  std::string user;      // user code, group code or gate user name
  std::string password;  // plain; only its digest leaves the process
  bool service = false;  // log in as a registered service ("E8")
  std::string service_domain;
  std::string service_name;
  std::string product = "VELD0001";
  std::string version = "1.00.00";
};

class ClientSession {
 public:
  ClientSession() = default;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Connects to the gateway. `timeout_ms` bounds the connect and every later wait
  // (< 0: no limit). False with `error` set (kConnectFailed, kTimeout).
  bool Connect(const std::string& host, uint16_t port, int timeout_ms, ClientError* error);

  // Logs in on a connected session: reads the challenge, sends the logon frame, derives
  // the session key and reads the logon reply. True when the reply says 'S'; `reply` is
  // filled whenever one arrived. False with `error`: kRefused (the gateway closed the
  // connection without a reply, or the reply refused), kLost, kTimeout, kProtocol.
  bool Logon(const Credentials& credentials, LogonReply* reply, ClientError* error);

  // Sends one message: a 128-byte head (BuildRequestHead/BuildReplyHead) and `data_len`
  // bytes from `data`. Errors as FrameChannel::SendMessage.
  bool Send(const std::string& msghead, ByteSource* data, uint64_t data_len, ClientError* error);

  // Receives one message whose header is a reply header (AnsHead): its data (DataSize
  // bytes) goes to `data`, a signature after it to message->tail. A message that holds
  // fewer data bytes than its DataSize is a protocol error. `data` may be null for replies
  // without data.
  bool ReceiveReply(ReceivedMessage* message, AnsHead* head, ByteSink* data, ClientError* error);

  // The same for a message whose header is a request header (what a registered service
  // receives).
  bool ReceiveRequest(ReceivedMessage* message, ReqHead* head, ByteSink* data, ClientError* error);

  // Ends the session politely: "E2" and waits for the gateway's "E3"; a service sends
  // "EA", ends its side of the link and waits for the gateway to close it (or for an
  // "EB"). False with `error` when neither comes in time.
  bool Logout(ClientError* error);

  // Changes the wait limit for later receives (< 0: wait without limit).
  void SetTimeout(int timeout_ms);
  void SetProgress(FrameChannel::Progress progress);

  const SessionKey& key() const { return key_; }
  const std::string& wire_user() const { return wire_user_; }
  const std::string& session_id() const { return session_id_; }
  bool service() const { return service_; }

 private:
  bool Receive(ReceivedMessage* message, bool reply_head, ByteSink* data, ClientError* error);
  bool EndServiceLink(ClientError* error);

  std::unique_ptr<SocketTransport> transport_;
  std::unique_ptr<FrameChannel> channel_;
  SessionKey key_ = {};
  std::string wire_user_;
  std::string session_id_;
  bool service_ = false;
};

}  // namespace veld::client
