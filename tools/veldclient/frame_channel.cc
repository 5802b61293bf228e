/*
 * Moves client frames over a Transport. SendMessage writes the 17-byte prefix in the same write as
 * the first piece of the payload, then streams the rest of the 128-byte head and the data from a
 * ByteSource. RecvMessage reads and checks the prefix, then pushes each received piece through a
 * PayloadSplitter, which splits it into head, data for the sink and tail. Once SetKey has run,
 * both directions work in link-cipher chunks of 16 KiB plain text, so the sender's piece size and
 * the receiver's cipher-chunk size must stay in step. WriteAll and IoFailure turn transport
 * results into ClientError statuses, and the progress callback sees the payload bytes moved after
 * every piece.
 */
#include "veldclient/frame_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "veldclient/link_cipher.h"
#include "wire/message_records.h"

namespace veld::client {
namespace {

// Pieces in which plain (unencrypted) payloads move.
constexpr size_t kPlainPiece = 64 * 1024;

// Routes the plain payload of a received message: header first, then data, then tail.
class PayloadSplitter {
 public:
  // Needs out->plain_len set before the first Feed. `data_len_of` is kept by reference, so the
  // splitter must not outlive the call that made it; RecvMessage builds one on its stack for each
  // message.
  PayloadSplitter(ReceivedMessage* out, const FrameChannel::DataLenOf& data_len_of, ByteSink* sink)
      : out_(out), data_len_of_(data_len_of), sink_(sink) {}

  // Keeps its place between calls, so a piece may end anywhere: inside the head, the data or the
  // tail. Returns false only when the sink fails or the tail would pass kMaxTail.
  bool Feed(const char* p, size_t len, ClientError* error) {
    while (len > 0) {
      if (!head_done_) {
        const size_t take = std::min(len, kMsgHeadLen - head_.size());
        head_.append(p, take);
        p += take;
        len -= take;
        if (head_.size() == kMsgHeadLen) {
          head_done_ = true;
          out_->msgtype = head_.substr(0, kMsgTypeLen);
          out_->head = head_.substr(kMsgTypeLen);
          // Cannot underflow, because RecvMessage refuses an OrgSize below the 128-byte head.
          // Example: plain_len 1280 with a DataLenOf answer of 1024 gives data_want_ 1024 and
          // leaves 128 bytes for the tail; an answer of 5000 is cut to 1152.
          const uint64_t body = out_->plain_len - kMsgHeadLen;
          data_want_ = data_len_of_
                           ? std::min<uint64_t>(data_len_of_(out_->msgtype, out_->head), body)
                           : body;
          // Without a sink nothing counts as data, so every byte after the head falls through to
          // the tail check.
          if (sink_ == nullptr) data_want_ = 0;
        }
        continue;
      }
      if (out_->data_len < data_want_) {
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(len, data_want_ - out_->data_len));
        if (!sink_->Write(p, take)) {
          return Fail(error, ClientStatus::kLocalIo,
                      "cannot store the received data: " + ErrnoText(errno));
        }
        out_->data_len += take;
        p += take;
        len -= take;
        continue;
      }
      // Everything past the data is tail; above 4096 bytes the message is refused rather than held
      // in memory.
      if (out_->tail.size() + len > kMaxTail) {
        return Fail(
            error, ClientStatus::kProtocol,
            "message " + out_->msgtype + " carries more bytes than its data and a signature");
      }
      out_->tail.append(p, len);
      len = 0;
    }
    return true;
  }

 private:
  ReceivedMessage* out_;
  const FrameChannel::DataLenOf& data_len_of_;
  ByteSink* sink_;
  std::string head_;
  bool head_done_ = false;
  uint64_t data_want_ = 0;
};

// Maps a failed transport Read to a status: a timeout, a close by the peer, or any other result,
// which is reported with the current errno text.
bool IoFailure(int64_t rc, const char* what, ClientError* error) {
  if (rc == kIoTimeout) {
    return Fail(error, ClientStatus::kTimeout, std::string("timed out waiting for ") + what);
  }
  if (rc == kIoClosed) {
    return Fail(error, ClientStatus::kLost,
                std::string("connection lost: the gateway closed the connection while veld "
                            "waited for ") +
                    what);
  }
  return Fail(error, ClientStatus::kLost,
              std::string("connection lost while waiting for ") + what + ": " + ErrnoText(errno));
}

}  // namespace

// There is no way back to plain frames: encrypted_ stays set for the rest of the channel's life.
void FrameChannel::SetKey(const SessionKey& key) {
  std::memcpy(key_, key, sizeof(key_));
  encrypted_ = true;
}

bool FrameChannel::WriteAll(const void* buf, size_t len, ClientError* error) {
  const int64_t rc = transport_->WriteAll(buf, len, timeout_ms_);
  // Any count short of `len` that is not a timeout is reported as a lost connection.
  if (rc == static_cast<int64_t>(len)) return true;
  if (rc == kIoTimeout)
    return Fail(error, ClientStatus::kTimeout, "timed out sending to the gateway");
  return Fail(error, ClientStatus::kLost, "connection lost while sending: " + ErrnoText(errno));
}

bool FrameChannel::SendRaw(std::string_view bytes, ClientError* error) {
  return WriteAll(bytes.data(), bytes.size(), error);
}

bool FrameChannel::ReadExact(void* buf, size_t len, const char* what, ClientError* error) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    const int64_t rc = transport_->Read(p + got, len - got, timeout_ms_);
    // A zero or negative result ends the read, leaving the bytes already in `buf` incomplete.
    if (rc <= 0) return IoFailure(rc, what, error);
    got += static_cast<size_t>(rc);
  }
  return true;
}

bool FrameChannel::SendMessage(std::string_view msghead, ByteSource* data, uint64_t data_len,
                               ClientError* error, char zip_flag) {
  if (msghead.size() != kMsgHeadLen) {
    return Fail(error, ClientStatus::kUsage, "a message head must be 128 bytes");
  }
  const uint64_t plain = kMsgHeadLen + data_len;
  // An encrypted frame announces its cipher length, which must be known before any byte is sent,
  // so LinkCipherLength computes it from the plain length in advance.
  const uint64_t wire = encrypted_ ? LinkCipherLength(plain) : plain;
  if (wire > kMaxPayload) {
    return Fail(error, ClientStatus::kUsage,
                "the data is too large for one message (" + std::to_string(data_len) + " bytes)");
  }
  if (data_len > 0 && data == nullptr) {
    return Fail(error, ClientStatus::kUsage, "no data source for the message data");
  }
  TxbHead prefix{};
  prefix.PkgSize = static_cast<int32_t>(wire);
  prefix.ZipFlag = zip_flag;
  prefix.OrgSize = static_cast<int32_t>(plain);
  std::memset(prefix.TxbFiller, ' ', 8);
  // The prefix leaves in the same write as the first piece of the payload, so the
  // receiver is woken once for the start of the frame, not once for 17 bytes.
  const size_t piece = encrypted_ ? kPlainChunk : kPlainPiece;
  // In encrypted mode each piece is exactly one 16 KiB plain chunk, matching the chunks the
  // receiver decrypts. The buffer keeps the prefix in front of the piece so the first write can
  // start at buffer.data().
  std::vector<char> buffer(kTxbLen + piece);
  EncodeRecord(prefix, kTxbHeadOut, buffer.data(), kTxbLen);
  char* const fill_at = buffer.data() + kTxbLen;
  size_t lead = kTxbLen;  // prefix bytes still in front of the piece
  std::string cipher;
  uint64_t sent = 0;
  uint64_t data_read = 0;
  while (sent < plain) {
    size_t fill = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, plain - sent));
    // The 128-byte head always fits inside the first piece, since a piece is at least 16 KiB. Only
    // the first round copies from `msghead`; the rest of that piece comes from `data`. Example,
    // encrypted with 20000 data bytes: plain is 20128, the first piece holds 128 head bytes and
    // 16256 data bytes, and the second holds 3744 data bytes.
    if (sent < kMsgHeadLen) {
      fill = std::min(want, kMsgHeadLen - static_cast<size_t>(sent));
      std::memcpy(fill_at, msghead.data() + sent, fill);
    }
    while (fill < want) {
      const int64_t n = data->Read(fill_at + fill, want - fill);
      // A zero read means the source ended before `data_len` bytes; any pieces already written
      // stay on the wire.
      if (n <= 0) {
        return Fail(error, ClientStatus::kLocalIo,
                    n < 0 ? "cannot read the data to send: " + ErrnoText(errno)
                          : "the data to send ended after " + std::to_string(data_read) + " of " +
                                std::to_string(data_len) + " bytes");
      }
      fill += static_cast<size_t>(n);
      data_read += static_cast<uint64_t>(n);
    }
    if (encrypted_) {
      // The unencrypted prefix goes in front of the cipher text in the first round only; `lead` is
      // 0 afterwards.
      cipher.assign(buffer.data(), lead);
      if (!EncryptLinkChunk(key_, fill_at, fill, &cipher)) {
        return Fail(error, ClientStatus::kProtocol, "encrypting a frame failed");
      }
      if (!WriteAll(cipher.data(), cipher.size(), error)) return false;
    } else if (!WriteAll(fill_at - lead, lead + fill, error)) {
      return false;
    }
    lead = 0;
    sent += fill;
    if (progress_) progress_(sent, plain);
  }
  return true;
}

bool FrameChannel::RecvMessage(ReceivedMessage* out, const DataLenOf& data_len_of, ByteSink* sink,
                               ClientError* error) {
  *out = ReceivedMessage();
  char prefix_bytes[kTxbLen];
  if (!ReadExact(prefix_bytes, sizeof(prefix_bytes), "a message from the gateway", error))
    return false;
  TxbHead prefix{};
  DecodeRecord(prefix_bytes, sizeof(prefix_bytes), kTxbHeadIn, &prefix);
  // Negative sizes and payloads shorter than the head are refused before any arithmetic uses them.
  if (prefix.PkgSize < 0 || prefix.OrgSize < static_cast<int32_t>(kMsgHeadLen)) {
    return Fail(error, ClientStatus::kProtocol,
                "the gateway sent a frame prefix with impossible sizes (PkgSize " +
                    std::to_string(prefix.PkgSize) + ", OrgSize " + std::to_string(prefix.OrgSize) +
                    ")");
  }
  const uint64_t plain = static_cast<uint64_t>(prefix.OrgSize);
  const uint64_t wire = static_cast<uint64_t>(prefix.PkgSize);
  // Example, encrypted: an OrgSize of 20128 (two chunks) must come with a PkgSize of 20144.
  if (wire != (encrypted_ ? LinkCipherLength(plain) : plain)) {
    return Fail(error, ClientStatus::kProtocol,
                "the frame's length " + std::to_string(wire) + " does not match its plain length " +
                    std::to_string(plain));
  }
  out->zip_flag = prefix.ZipFlag;
  // The 8 filler bytes are the last of the 17 prefix bytes.
  out->filler.assign(prefix_bytes + 9, 8);
  out->plain_len = plain;

  PayloadSplitter splitter(out, data_len_of, sink);
  // Encrypted frames are read one cipher chunk at a time, so each DecryptLinkChunk call sees
  // exactly one chunk as the sender encrypted it.
  const size_t piece = encrypted_ ? kCipherChunk : kPlainPiece;
  std::vector<char> buffer(piece);
  std::string clear;
  uint64_t read = 0;
  uint64_t produced = 0;
  while (read < wire) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(piece, wire - read));
    if (!ReadExact(buffer.data(), len, "the rest of a message", error)) return false;
    read += len;
    if (encrypted_) {
      clear.clear();
      const uint64_t expect = std::min<uint64_t>(kPlainChunk, plain - produced);
      // Every chunk but the last must decrypt to a full 16384 bytes, and the last to what remains
      // of OrgSize. Any other size means the chunk boundaries or the key do not match.
      if (!DecryptLinkChunk(key_, buffer.data(), len, &clear) || clear.size() != expect) {
        return Fail(error, ClientStatus::kProtocol,
                    "a frame from the gateway could not be decrypted (wrong session key or "
                    "damaged data)");
      }
      if (!splitter.Feed(clear.data(), clear.size(), error)) return false;
      produced += clear.size();
    } else {
      if (!splitter.Feed(buffer.data(), len, error)) return false;
      produced += len;
    }
    if (progress_) progress_(produced, plain);
  }
  return true;
}

}  // namespace veld::client
