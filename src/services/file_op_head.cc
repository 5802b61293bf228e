#include "services/file_op_head.h"

#include <string_view>
#include <utility>

#include "platform/text_encoding.h"

namespace veld {
namespace {

constexpr uint8_t kBackslash = 0x5C;

// True when the UTF-16LE unit at byte `i` of `name` is a backslash.
bool IsBackslashUnit(std::string_view name, size_t i) {
  return static_cast<uint8_t>(name[i]) == kBackslash && name[i + 1] == '\0';
}

}  // namespace

int ParseFileOpHead(const uint8_t* data, size_t len, bool second, FileOpName* out) {
  if (data == nullptr || out == nullptr || len < kFileOpHeadLen) return 0;
  const size_t first_len = data[0];
  const size_t second_len = data[1];
  if (first_len % 2 != 0 || second_len % 2 != 0) return 0;
  if (first_len + second_len > len - kFileOpHeadLen) return 0;
  const size_t start = kFileOpHeadLen + (second ? first_len : 0);
  std::string_view name(reinterpret_cast<const char*>(data) + start,
                        second ? second_len : first_len);
  // A terminating NUL unit is no part of the name; one inside it would hide what follows
  // from the pattern match, so such a name is refused.
  while (name.size() >= 2 && name[name.size() - 2] == '\0' && name.back() == '\0') {
    name.remove_suffix(2);
  }
  for (size_t i = 0; i < name.size(); i += 2) {
    if (name[i] == '\0' && name[i + 1] == '\0') return 0;
  }

  // Split on UTF-16 units: a GBK trail byte may equal a backslash, the unit cannot.
  size_t cut = name.size();
  for (size_t i = 0; i < name.size(); i += 2) {
    if (IsBackslashUnit(name, i)) cut = i;
  }
  if (cut == name.size()) return 0;
  const std::string_view mailbox = name.substr(0, cut);
  for (size_t i = 0; i < mailbox.size(); i += 2) {
    if (IsBackslashUnit(mailbox, i)) return 0;
  }
  std::string mailbox_gbk = platform::Utf16LeToGbk(mailbox);
  if (mailbox_gbk.size() > kMailboxMax) return 0;
  out->mailbox = std::move(mailbox_gbk);
  out->file = platform::Utf16LeToGbk(name.substr(cut + 2));
  return 1;
}

}  // namespace veld
