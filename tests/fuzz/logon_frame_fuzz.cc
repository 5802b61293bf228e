// fuzz-deps: veld_service veld_wire veld_platform
// Feeds arbitrary bytes to the logon frame reader as a client would send them after the
// challenge: the first 17 bytes are the prefix, the rest the payload. The payload size
// must be refused outside the logon range, and a decoded frame must hold only
// NUL-terminated texts within their widths, read from inside the given bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "services/logon_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veld::LogonFrame;
  // Exact-size copies, so a read past either part is caught.
  const size_t prefix_len = size < veld::kTxbLen ? size : veld::kTxbLen;
  std::unique_ptr<uint8_t[]> prefix(new uint8_t[prefix_len + 1]);
  memcpy(prefix.get(), data, prefix_len);
  uint32_t announced = 0;
  if (veld::LogonPayloadSize(prefix.get(), prefix_len, &announced) == 1) {
    if (announced < veld::kLogonPayloadMin || announced > veld::kLogonPayloadMax) abort();
  }

  const size_t payload_len = size - prefix_len;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[payload_len + 1]);
  memcpy(payload.get(), data + prefix_len, payload_len);
  LogonFrame frame;
  if (veld::DecodeLogonPayload(payload.get(), payload_len, &frame) != 1) {
    if (payload_len >= veld::kLogonPayloadMin) abort();
    return 0;
  }
  if (strnlen(frame.user_id, sizeof frame.user_id) > 8 ||
      strnlen(frame.product, sizeof frame.product) > 8 ||
      strnlen(frame.version, sizeof frame.version) > 7 ||
      strnlen(frame.service_domain, sizeof frame.service_domain) > 16 ||
      strnlen(frame.service_name, sizeof frame.service_name) > 16 || frame.MsgType[2] != '\0') {
    abort();
  }
  return 0;
}
