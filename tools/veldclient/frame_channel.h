// Client frames on one connection: the 17-byte prefix and a payload of MSGTYPE, 126-byte
// header, data and an optional signature, encrypted chunk by chunk with the session key
// once one is set (plain on the fast-FTP channel and for the logon). Data streams from a
// ByteSource and into a ByteSink, 16 KiB at a time. One thread per channel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "veldclient/byte_stream.h"
#include "veldclient/client_status.h"
#include "veldclient/logon_crypto.h"
#include "veldclient/transport.h"

namespace veld::client {

// Largest payload a prefix can announce (PkgSize is a signed 32-bit number).
inline constexpr uint64_t kMaxPayload = 0x7fffffff;
// Most bytes kept after the data of a received message (a signature is 128).
inline constexpr size_t kMaxTail = 4096;

// What arrived with a message besides the data that went to the sink.
struct ReceivedMessage {
  char zip_flag = '0';
  std::string filler;      // the prefix's 8 filler bytes
  uint64_t plain_len = 0;  // payload length (OrgSize)
  std::string msgtype;     // 2 bytes
  std::string head;        // the 126 header bytes after MSGTYPE
  uint64_t data_len = 0;   // bytes handed to the sink
  std::string tail;        // bytes after the data: the signature when one is there
};

class FrameChannel {
 public:
  // Given MSGTYPE and header of an arriving message, how many of the bytes after the header
  // are data (the rest is its tail). Answers above what is there are cut to it.
  using DataLenOf = std::function<uint64_t(std::string_view msgtype, std::string_view head)>;
  // Called after each piece with the payload bytes moved so far and the payload length.
  using Progress = std::function<void(uint64_t done, uint64_t total)>;

  // `transport` must outlive the channel. `timeout_ms` limits every wait (< 0: none).
  FrameChannel(Transport* transport, int timeout_ms)
      : transport_(transport), timeout_ms_(timeout_ms) {}

  // From now on payloads are encrypted and decrypted with `key`.
  void SetKey(const SessionKey& key);
  bool encrypted() const { return encrypted_; }
  void set_timeout_ms(int timeout_ms) { timeout_ms_ = timeout_ms; }
  void set_progress(Progress progress) { progress_ = std::move(progress); }

  // Sends bytes as they are (the logon frame). False with `error` set on failure.
  bool SendRaw(std::string_view bytes, ClientError* error);
  // Reads exactly `len` bytes; `what` names them in the error text.
  bool ReadExact(void* buf, size_t len, const char* what, ClientError* error);

  // Sends one message: `msghead` (MSGTYPE and 126-byte header, 128 bytes) followed by
  // `data_len` bytes read from `data` (may be null when `data_len` is 0). `zip_flag` goes
  // into the prefix as it is. False with `error` set: kLocalIo when the source ends early
  // or fails, kLost/kTimeout when the connection fails, kUsage for an oversized message.
  bool SendMessage(std::string_view msghead, ByteSource* data, uint64_t data_len,
                   ClientError* error, char zip_flag = '0');

  // Receives one message. MSGTYPE and header land in `out`; the data bytes (as many as
  // `data_len_of` says, all of them when it is empty) go to `sink`; the rest is kept in
  // out->tail, at most kMaxTail bytes. With a null `sink` every byte after the header
  // counts as tail. False with `error` set: kLost (closed or failed), kTimeout, kProtocol (a
  // prefix or cipher text that does not hold together), kLocalIo (the sink refused).
  bool RecvMessage(ReceivedMessage* out, const DataLenOf& data_len_of, ByteSink* sink,
                   ClientError* error);

 private:
  bool WriteAll(const void* buf, size_t len, ClientError* error);

  Transport* transport_;
  int timeout_ms_;
  bool encrypted_ = false;
  SessionKey key_ = {};
  Progress progress_;
};

}  // namespace veld::client
