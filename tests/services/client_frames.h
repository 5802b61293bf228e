// Client frames for the services tests: a plain request frame as a workstation's client
// link delivers it after decryption, and the encrypted replies the gateway sends to the
// test's end of a socket pair, read back and decrypted. Test thread only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "services/client_link.h"
#include "wire/fzxy_buf.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"
#include "wire/txb_cipher.h"

namespace veld::testing {

// A plain client frame: prefix (PkgSize = OrgSize = 128 + data, ZipFlag '0', filler of
// spaces), `msgtype`, the encoded `head` and `data`.
inline std::string ClientFrame(const std::string& msgtype, const ReqHead& head,
                               const std::string& data) {
  std::string frame(kTxbLen + kMsgHeadLen, ' ');
  const uint32_t size = htonl(static_cast<uint32_t>(kMsgHeadLen + data.size()));
  memcpy(frame.data(), &size, 4);
  frame[4] = '0';
  memcpy(frame.data() + 5, &size, 4);
  memcpy(frame.data() + kTxbLen, msgtype.data(), 2);
  EXPECT_EQ(EncodeRecord(head, kReqHeadOut, frame.data() + kTxbLen + 2, kReqHeadLen), 1);
  return frame + data;
}

// Reads exactly `n` bytes from `fd`; "" when the connection ends first.
inline std::string ReadExactly(int fd, size_t n) {
  std::string bytes(n, '\0');
  for (size_t got = 0; got < n;) {
    const ssize_t r = recv(fd, bytes.data() + got, n - got, 0);
    if (r <= 0) return "";
    got += static_cast<size_t>(r);
  }
  return bytes;
}

// True when nothing waits to be read on `fd`.
inline bool NothingSent(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) < 0;
}

// One reply as the client sees it.
struct ClientReply {
  std::string msgtype;
  AnsHead head{};
  std::string data;
  std::string note;  // the header's Note without its padding
};

// Reads one encrypted reply frame from `fd` and decrypts it with `key` in `scratch` (an
// initialised buffer).
inline ClientReply ReadReply(int fd, const uint8_t (&key)[16], FzxyBuf& scratch) {
  ClientReply reply;
  std::string frame = ReadExactly(fd, kTxbLen);
  if (frame.size() != kTxbLen) {
    ADD_FAILURE() << "no reply frame";
    return reply;
  }
  uint32_t size = 0;
  memcpy(&size, frame.data(), 4);
  frame += ReadExactly(fd, ntohl(size));
  const auto total = static_cast<int64_t>(frame.size());
  EXPECT_EQ(scratch.SetSize(total), total);
  EXPECT_EQ(scratch.MemcpyToFzxy(0, frame.data(), total), total);
  EXPECT_EQ(DecryptTxb(scratch, key), 1);
  std::string plain(static_cast<size_t>(scratch.GetSize()) - kTxbLen, '\0');
  EXPECT_EQ(scratch.FzxyToMemcpy(plain.data(), kTxbLen, static_cast<int64_t>(plain.size())),
            static_cast<int64_t>(plain.size()));
  EXPECT_GE(plain.size(), kMsgHeadLen);
  if (plain.size() < kMsgHeadLen) return reply;
  reply.msgtype = plain.substr(0, 2);
  EXPECT_EQ(DecodeRecord(plain.data() + 2, kAnsHeadLen, kAnsHeadIn, &reply.head), 1);
  reply.data = plain.substr(kMsgHeadLen);
  reply.note = reply.head.Note;
  reply.note.erase(reply.note.find_last_not_of(' ') + 1);
  return reply;
}

}  // namespace veld::testing
