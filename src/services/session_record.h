// SessionRecord: one client connection on the operator, local console or fast-FTP port.
// The accept loop makes it and adds it to the session table under the session-table
// lock; from the moment its thread starts, the thread owns it and releases it after
// removing it from the table. Members other threads touch are atomics; the frame
// progress, buffers and session key are the session thread's alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "platform/socket.h"
#include "qelt/ossl_ptr.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/message_records.h"
#include "wire/txb_cipher.h"

namespace veld {

// ssl_status values.
enum SslStatus : int32_t {
  kSslLinked = 0,  // the server link is up
  kSslWait = 1,    // told to end: the thread ends itself at its next wake-up
  kSslNew = 2,     // not yet linked to the server
};

struct SessionRecord {
  int client_socket = -1;
  // Client frame in progress: the prefix is collected first (des_prefix_len of 17 bytes),
  // then the frame in DesInBuf (des_received bytes, prefix included).
  int32_t des_in_progress = 0;
  int64_t des_received = 0;
  uint8_t des_prefix[17] = {};
  uint32_t des_prefix_len = 0;
  TxbHead des_head{};  // the prefix, decoded once when its last byte arrives
  // An encrypted frame is decrypted as it arrives (des_received is not used for it).
  TxbDecryptStream des_stream;
  // Server frame in progress, the same for the 9-byte prefix.
  int32_t ssl_in_progress = 0;
  int64_t ssl_received = 0;
  // The first bytes of a server frame's prefix, read by the relay loop when the server
  // socket became readable (ssl_prefix_len of 9), for the frame read that follows.
  uint8_t ssl_prefix[9] = {};
  int32_t ssl_prefix_len = 0;
  uint8_t session_key[16] = {};    // set by the operator login
  char connect_time[15 + 8] = "";  // "%04d%02d%02d%02d%02d%02d", or GBK "not yet logged in"
  std::atomic<int32_t> kind{kKindOperator};
  char peer_address[16] = "";
  char peer_port[6] = "";
  char gate_user[9] = "";
  char gate_password[9] = "";
  char request_time[15] = "";  // time stamp of the client message being handled
  // The four message buffers, each holding one frame with its prefix (made by
  // InitSessionBuffers; null before).
  std::unique_ptr<FzxyBuf> DesInBuf;   // frame received from the client
  std::unique_ptr<FzxyBuf> DesOutBuf;  // frame to send to the client
  std::unique_ptr<FzxyBuf> SslInBuf;   // frame received from the server
  std::unique_ptr<FzxyBuf> SslOutBuf;  // frame to send to the server
  // Made once per session and reused for every frame (session thread only): the
  // client-link cipher keyed with session_key, and the work area of socket and TLS copies
  // into and out of file-mode frames.
  TxbCipherState link_cipher;
  ScratchArea scratch;
  // The whole frames last received, each read once on arrival (prefix, MSGTYPE, header)
  // for every stage that handles it.
  FrameView client_frame;  // of DesInBuf, once decrypted
  FrameView server_frame;  // of SslInBuf, once expanded
  // Server link (SslConnect, SessionLogon, SslReset; session thread only). The SSL
  // object is released before the socket it is attached to.
  platform::UniqueFd server_socket;  // TCP connection to the central server
  qelt::SslPtr ssl;                  // the session's SSL link on server_socket
  bool server_link_up = false;       // SSL up and the client logged on at the server
  time_t last_ssl_reset = 0;         // when the SSL session was last renewed
  char session_id[9] = "";           // server-side identifier from the logon reply
  char user_code[9] = "";            // the client's user code, as sent in the logon
  char product_id[9] = "";           // the client's product number
  char product_version[8] = "";      // the client's product version
  char service_domain[17] = "";      // registered services (kind 3) only
  char service_name[17] = "";        // registered services (kind 3) only
  // Rounds of 200 ms without a byte after which a server read or write gives up.
  int32_t ssl_idle_rounds = 15000;
  // Operator login (CheckClientPassword; session thread only, fixed once it succeeds):
  // the group code of the session, the user's group from the user table, a group
  // leader's own code; "" for the gate administrator.
  char group_code[9] = "";
  std::atomic<int32_t> ssl_status{kSslNew};
  // Set by shutdown for every session, linked or not: a session still logging in or
  // connecting must end too before the shared state goes away.
  std::atomic<bool> end_requested{false};
  // Set by the session thread once the client's logon was accepted and counted against
  // MaxSessions; the accept loop sheds only sessions without it when descriptors run out.
  std::atomic<bool> logged_in{false};
};

}  // namespace veld
