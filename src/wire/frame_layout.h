// Frame layout: where each part of a frame sits in the message buffer that holds it,
// the one place these offsets are written down. A client frame starts with the 17-byte
// TxbHead, a server frame with the 9-byte SslHead; the payload after either prefix is
// MSGTYPE (2 bytes), the 126-byte request or reply header, the data (DataSize bytes) and,
// when SigFlag is '1', a 128-byte signature over MSGTYPE, header and data.
// Constants only; safe anywhere.
#pragma once

#include <cstdint>

#include "wire/message_records.h"

namespace veld::frame {

inline constexpr int64_t kClientPrefix = 17;       // TxbHead
inline constexpr int64_t kServerPrefix = 9;        // SslHead
inline constexpr int64_t kType = 2;                // MSGTYPE
inline constexpr int64_t kHeader = 126;            // ReqHead or AnsHead on the wire
inline constexpr int64_t kHead = kType + kHeader;  // MSGTYPE and header: 128
inline constexpr int64_t kSig = 128;               // a signature

// Offsets in the payload (after the prefix).
inline constexpr int64_t kHeaderAt = kType;
inline constexpr int64_t kDataAt = kHead;

// Offsets in a client frame and in a server frame.
inline constexpr int64_t kClientTypeAt = kClientPrefix;
inline constexpr int64_t kClientHeaderAt = kClientPrefix + kHeaderAt;
inline constexpr int64_t kClientDataAt = kClientPrefix + kDataAt;
inline constexpr int64_t kServerTypeAt = kServerPrefix;
inline constexpr int64_t kServerHeaderAt = kServerPrefix + kHeaderAt;
inline constexpr int64_t kServerDataAt = kServerPrefix + kDataAt;

static_assert(kClientPrefix == static_cast<int64_t>(kTxbLen));
static_assert(kServerPrefix == static_cast<int64_t>(kSslHeadLen));
static_assert(kType == static_cast<int64_t>(kMsgTypeLen));
static_assert(kHead == static_cast<int64_t>(kMsgHeadLen));
static_assert(kHeader == static_cast<int64_t>(kReqHeadLen) &&
              kHeader == static_cast<int64_t>(kAnsHeadLen));
static_assert(kSig == static_cast<int64_t>(kSigLen));

}  // namespace veld::frame
