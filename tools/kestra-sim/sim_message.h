// Messages inside server frames: MSGTYPE, the 126-byte header, DataSize bytes of data and
// a 128-byte signature when SigFlag is '1'. Splitting checks every length before reading;
// building writes the reply header through the record codec. Stateless; safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/message_records.h"

namespace veld::sim {

using Bytes = std::vector<uint8_t>;

// Reply MSGTYPE of a business request ("40" -> "41", "50" -> "52", "54" -> "56",
// "60" -> "61"); "" for any other type.
std::string ReplyTypeOf(const std::string& request_type);
// True for "41", "52", "56", "61".
bool IsBusinessReply(const std::string& type);

// A business message split into its parts. `data` points into the message it came from.
struct SplitMsg {
  std::string type;
  ReqHead req{};  // filled when split as a request
  AnsHead ans{};  // filled when split as a reply
  uint32_t data_size = 0;
  char sig_flag = '0';
  size_t data_offset = kMsgHeadLen;
  bool has_signature = false;
};

// Splits `msg` as a request (ReqHead) or a reply (AnsHead). DataSize must be nine
// decimal digits, and the message exactly 128 + DataSize bytes, plus 128 when SigFlag
// is '1'. Returns true, or false with the reason in *error.
bool SplitMessage(const Bytes& msg, bool as_reply, SplitMsg* out, std::string* error);

// A message: `type`, the encoded reply header `head` (DataSize and SigFlag set from
// `data` and `signed_reply`), the data, and room for the signature (128 zero bytes) when
// `signed_reply`.
Bytes BuildReply(const std::string& type, AnsHead head, const uint8_t* data, size_t data_len,
                 bool signed_reply);
// A message of MSGTYPE `type` with a 126-byte body.
Bytes BuildBodyMessage(const std::string& type, const uint8_t* body);

// Copies `text` into a fixed C-string field of `size` bytes (cut to size - 1).
void SetField(char* field, size_t size, const std::string& text);
template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
  SetField(field, N, text);
}
// A fixed field's text without trailing spaces.
std::string Trimmed(const char* field);

}  // namespace veld::sim
