// The plain logon frame a client sends in answer to the challenge: the 17-byte prefix
// (only PkgSize counts) and a payload of MSGTYPE and the 126-byte CliLogon body, with the
// product, version and service identity read by position. Pure functions over bytes;
// safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/message_records.h"

namespace veld {

// Payload sizes a logon frame may announce: at least MSGTYPE and the whole body, and no
// more than a small cap, so a hostile prefix never makes the gateway allocate or wait for
// a large frame before anyone has logged in.
inline constexpr uint32_t kLogonPayloadMin = kMsgHeadLen;  // 128
inline constexpr uint32_t kLogonPayloadMax = 4096;

// A decoded logon payload. Every text is NUL-terminated and untrimmed.
struct LogonFrame {
  char MsgType[3];          // "E0" person, "E8" registered service
  CliLogon body;            // decoded from payload bytes 2..127
  char user_id[9];          // the identifier's bytes up to the first NUL (trailing spaces kept)
  char product[9];          // product number
  char version[8];          // version number
  char service_domain[17];  // "E8" only
  char service_name[17];    // "E8" only
};

// LogonPayloadSize: reads PkgSize from the 17-byte `prefix`. Returns 1 and sets *size
// when it lies in [kLogonPayloadMin, kLogonPayloadMax]; 0 otherwise or when fewer than 17
// bytes are given.
int LogonPayloadSize(const uint8_t* prefix, size_t len, uint32_t* size);

// DecodeLogonPayload: fills `out` from `len` payload bytes. The "E8" layout (domain,
// name, product, version) is used when MSGTYPE is "E8", the "E0" layout (product,
// version) otherwise. Returns 1, or 0 when `len` is below kLogonPayloadMin (nothing is
// read then). Bytes after the first 128 are ignored.
int DecodeLogonPayload(const uint8_t* payload, size_t len, LogonFrame* out);

}  // namespace veld
