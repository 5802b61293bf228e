// fuzz-deps: veld_qelt
// Arbitrary bytes into the record ciphers' decryption: the link cipher (3DES chunks with
// padding checks) and the table cipher (ciphertext stealing), with a room taken from the
// input so that too-small outputs are exercised as well.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qelt/symmetric.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veld::qelt;
  if (size < 3) return 0;
  const bool table = (data[0] & 1) != 0;
  const uint32_t room = static_cast<uint32_t>(data[1]) << 8 | data[2];
  data += 3;
  size -= 3;
  static constexpr uint8_t kKey[kLinkKeyLen] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  KeyRecord key = table ? MakeTableKey("1234    ") : MakeLinkKey(kLinkWordDecrypt, kKey);
  // Exactly `room` bytes, so ASan catches any write past the room.
  std::vector<uint8_t> out(room == 0 ? 1 : room);
  uint32_t out_len = room;
  int rc =
      QELT_Decrypt(table ? kAlgTableCipher : kAlgLinkCipher, &key, nullptr, 0,
                   size == 0 ? nullptr : data, static_cast<uint32_t>(size), out.data(), &out_len);
  if (rc == kQeltOk && out_len > room) __builtin_trap();
  return 0;
}
