/*
 * Turns the bytes a client sends at logon into a LogonFrame. LogonPayloadSize reads the prefix
 * first and tells the caller how many payload bytes to read. DecodeLogonPayload then reads
 * MSGTYPE, decodes the CliLogon body and reads the texts at fixed offsets.
 */
#include "services/logon_frame.h"

#include <cstring>

#include "wire/record_codec.h"

namespace veld {
namespace {

// Copies `width` bytes at `from` into `to` (width + 1 bytes), cut at the first NUL.
void CopyText(char* to, const char* from, size_t width) {
  // strnlen stops at `width`, so a field with no NUL still gives `width` bytes and a NUL at
  // to[width].
  const size_t n = strnlen(from, width);
  memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

int LogonPayloadSize(const uint8_t* prefix, size_t len, uint32_t* size) {
  if (prefix == nullptr || len < kTxbLen || size == nullptr) return 0;
  TxbHead head{};
  if (DecodeRecord(prefix, kTxbLen, kTxbHeadIn, &head) != 1) return 0;
  const auto announced = static_cast<uint32_t>(head.PkgSize);
  if (announced < kLogonPayloadMin || announced > kLogonPayloadMax) return 0;
  *size = announced;
  return 1;
}

int DecodeLogonPayload(const uint8_t* payload, size_t len, LogonFrame* out) {
  if (payload == nullptr || out == nullptr || len < kLogonPayloadMin) return 0;
  // Zeroing makes the service fields empty strings for an "E0" frame.
  memset(out, 0, sizeof *out);
  memcpy(out->MsgType, payload, kMsgTypeLen);
  if (DecodeRecord(payload + kMsgTypeLen, kCliLogonLen, kCliLogonIn, &out->body) != 1) return 0;
  CopyText(out->user_id, out->body.UserId, 8);
  // The 86 bytes of product information, read by position.
  const char* info = reinterpret_cast<const char*>(payload) + kMsgTypeLen + 8 + 32;
  // For "E8", the deepest read ends at offset 2+40+47=89, well inside the 128-byte minimum.
  if (memcmp(out->MsgType, "E8", 2) == 0) {
    CopyText(out->service_domain, info, 16);
    CopyText(out->service_name, info + 16, 16);
    CopyText(out->product, info + 32, 8);
    CopyText(out->version, info + 40, 7);
  } else {
    CopyText(out->product, info, 8);
    CopyText(out->version, info + 8, 7);
  }
  return 1;
}

}  // namespace veld
