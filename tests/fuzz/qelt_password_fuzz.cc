// fuzz-deps: veld_qelt
// Arbitrary bytes into password decryption (the PIN file, key files and the proxy
// password are read with it), with a room taken from the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qelt/constants.h"
#include "qelt/password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t room = static_cast<uint32_t>(data[0]) << 8 | data[1];
  data += 2;
  size -= 2;
  // Exactly `room` bytes, so ASan catches any write past the room.
  std::vector<uint8_t> out(room == 0 ? 1 : room);
  uint32_t out_len = room;
  int rc = veld::qelt::QELT_PasswordDecrypt("1234    ", size == 0 ? nullptr : data,
                                            static_cast<uint32_t>(size), out.data(), &out_len);
  if (rc == veld::qelt::kQeltOk && out_len > room) __builtin_trap();
  return 0;
}
