/*
 * Drives one gateway session over a SocketTransport and a FrameChannel, both created by Connect.
 * Logon must come after Connect: it reads the challenge, proves the password digest and derives
 * the session key. The key is put on the channel after the logon frame goes out, so every later
 * Send and Receive is keyed. Receive checks each message against the DataSize its head announces,
 * and ReceiveReply and ReceiveRequest pick the head layout. Logout ends the session one of two
 * ways, depending on whether Logon was a service logon.
 */
#include "veldclient/client_session.h"

#include "qelt/digest.h"

namespace veld::client {

bool ClientSession::Connect(const std::string& host, uint16_t port, int timeout_ms,
                            ClientError* error) {
  platform::UniqueFd fd = ConnectTcp(host, port, timeout_ms, error);
  if (!fd.valid()) return false;
  transport_ = std::make_unique<SocketTransport>(std::move(fd));
  channel_ = std::make_unique<FrameChannel>(transport_.get(), timeout_ms);
  return true;
}

bool ClientSession::Logon(const Credentials& c, LogonReply* reply, ClientError* error) {
  if (!channel_) return Fail(error, ClientStatus::kUsage, "not connected");
  char challenge[kChallengeLen];
  // The challenge is the first thing read, and its kChallengeLen bytes feed both the proof and the
  // session key.
  if (!channel_->ReadExact(challenge, sizeof(challenge), "the logon challenge", error)) {
    return false;
  }
  const std::string_view challenge_text(challenge, sizeof(challenge));
  const std::string stored = qelt::PasswordDigest(c.password);
  LogonFields fields;
  fields.service = c.service;
  fields.user_id = c.user;
  fields.proof = LogonProof(stored, challenge_text);
  fields.product = c.product;
  fields.version = c.version;
  fields.service_domain = c.service_domain;
  fields.service_name = c.service_name;
  // wire_user_ is set before the check below because DeriveSessionKey takes the user id in its
  // wire form.
  wire_user_ = WireUserId(c.user);
  // An empty digest, an empty proof or a failed key derivation stops the logon before any frame is
  // sent.
  if (stored.empty() || fields.proof.empty() ||
      !DeriveSessionKey(fields.proof, wire_user_, challenge_text, stored, key_)) {
    return Fail(error, ClientStatus::kProtocol, "computing the password proof failed");
  }
  // The frame goes out through SendRaw before SetKey, so the logon frame itself is unkeyed while
  // the reply is read with the key.
  if (!channel_->SendRaw(BuildLogonFrame(fields), error)) return false;
  channel_->SetKey(key_);
  service_ = c.service;

  ReceivedMessage message;
  ClientError receive_error;
  if (!channel_->RecvMessage(&message, nullptr, nullptr, &receive_error)) {
    // A refused logon gets no reply, only a closed connection, so kLost here becomes kRefused.
    if (receive_error.status == ClientStatus::kLost) {
      return Fail(error, ClientStatus::kRefused,
                  "logon refused: the gateway closed the connection (unknown user, wrong "
                  "password, or no right for this kind of logon)");
    }
    if (error != nullptr) *error = receive_error;
    return false;
  }
  LogonReply local;
  LogonReply* r = reply != nullptr ? reply : &local;
  if (!DecodeLogonReply(message.msgtype, message.head, r)) {
    return Fail(
        error, ClientStatus::kProtocol,
        "the gateway answered the logon with message type " + message.msgtype + " instead of E1");
  }
  // 'F' is the gateway's own refusal, and any other result that is not 'S' is reported as the
  // central server's.
  if (r->result != 'S') {
    const std::string text = GbkField(r->message);
    if (r->result == 'F') {
      return Fail(error, ClientStatus::kRefused, "logon refused by the gateway: " + text);
    }
    return Fail(
        error, ClientStatus::kRefused,
        std::string("logon refused by the central server (result '") + r->result + "'): " + text);
  }
  session_id_ = r->session_id;
  return true;
}

bool ClientSession::Send(const std::string& msghead, ByteSource* data, uint64_t data_len,
                         ClientError* error) {
  if (!channel_) return Fail(error, ClientStatus::kUsage, "not connected");
  return channel_->SendMessage(msghead, data, data_len, error);
}

bool ClientSession::Receive(ReceivedMessage* message, bool reply_head, ByteSink* data,
                            ClientError* error) {
  if (!channel_) return Fail(error, ClientStatus::kUsage, "not connected");
  int64_t announced = -1;
  // The channel calls this with the head to learn how many data bytes follow. An unreadable
  // DataSize is kept as -1 and treated as no data, then reported below.
  auto data_len_of = [&](std::string_view, std::string_view head) -> uint64_t {
    announced = reply_head ? ReplyDataSize(head) : RequestDataSize(head);
    return announced < 0 ? 0 : static_cast<uint64_t>(announced);
  };
  DiscardSink discard;
  // With no sink given, the data still has to be read off the stream, so it is counted into a
  // local DiscardSink.
  if (!channel_->RecvMessage(message, data_len_of, data != nullptr ? data : &discard, error)) {
    return false;
  }
  if (announced < 0) {
    return Fail(error, ClientStatus::kProtocol,
                "message " + message->msgtype + " has no readable DataSize");
  }
  // With DataSize 100 and only 60 bytes held, this returns kProtocol.
  if (message->data_len != static_cast<uint64_t>(announced)) {
    return Fail(error, ClientStatus::kProtocol,
                "message " + message->msgtype + " announces " + std::to_string(announced) +
                    " data bytes but holds " + std::to_string(message->data_len));
  }
  return true;
}

bool ClientSession::ReceiveReply(ReceivedMessage* message, AnsHead* head, ByteSink* data,
                                 ClientError* error) {
  if (!Receive(message, true, data, error)) return false;
  DecodeReplyHead(message->head, head);
  return true;
}

bool ClientSession::ReceiveRequest(ReceivedMessage* message, ReqHead* head, ByteSink* data,
                                   ClientError* error) {
  if (!Receive(message, false, data, error)) return false;
  DecodeRequestHead(message->head, head);
  return true;
}

bool ClientSession::Logout(ClientError* error) {
  RequestFields fields;
  // A service session ends with EA and an ordinary one with E2, and neither head carries data.
  fields.msgtype = service_ ? "EA" : "E2";
  if (!Send(BuildRequestHead(fields, 0), nullptr, 0, error)) return false;
  if (service_) return EndServiceLink(error);
  const std::string expect = "E3";
  // At most 16 replies are read while looking for E3, and any other message is discarded.
  for (int skipped = 0; skipped < 16; ++skipped) {
    ReceivedMessage message;
    AnsHead head{};
    DiscardSink discard;
    if (!ReceiveReply(&message, &head, &discard, error)) return false;
    if (message.msgtype == expect) return true;
  }
  return Fail(error, ClientStatus::kProtocol, "the gateway did not confirm the logout");
}

// A service's "EA" is not answered by the gateway: the gateway relays every message of a
// service session to the central server, which need not answer it. The link is ended
// from this side instead: the end of the stream goes out after the "EA", and the gateway,
// seeing it, logs the session off at the server and closes; an "EB" that does come (from
// a server that answers) ends the wait as well.
bool ClientSession::EndServiceLink(ClientError* error) {
  // Only the write side is shut, because the loop below still has to read.
  transport_->ShutdownWrite();
  for (int skipped = 0; skipped < 16; ++skipped) {
    ReceivedMessage message;
    AnsHead head{};
    DiscardSink discard;
    ClientError receive_error;
    if (!ReceiveReply(&message, &head, &discard, &receive_error)) {
      if (receive_error.status == ClientStatus::kLost) return true;  // closed by the gateway
      *error = receive_error;
      return false;
    }
    if (message.msgtype == "EB") return true;
  }
  return Fail(error, ClientStatus::kProtocol, "the gateway did not end the service session");
}

// Before Connect there is no channel, and the call does nothing.
void ClientSession::SetTimeout(int timeout_ms) {
  if (channel_) channel_->set_timeout_ms(timeout_ms);
}

void ClientSession::SetProgress(FrameChannel::Progress progress) {
  if (channel_) channel_->set_progress(std::move(progress));
}

}  // namespace veld::client
