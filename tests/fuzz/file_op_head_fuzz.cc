// fuzz-deps: veld_service veld_wire veld_platform
// Feeds arbitrary bytes as the data of a file-operation request to the head parser, for
// both names. An accepted name always lies inside the data, and its mailbox fits the
// 8-byte field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "services/file_op_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the data is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) memcpy(copy.get(), data, size);
  for (const bool second : {false, true}) {
    veld::FileOpName name;
    if (veld::ParseFileOpHead(copy.get(), size, second, &name) != 1) continue;
    if (size < veld::kFileOpHeadLen) abort();
    if (static_cast<size_t>(copy[0]) + copy[1] + veld::kFileOpHeadLen > size) abort();
    if (name.mailbox.size() > veld::kMailboxMax) abort();
  }
  return 0;
}
