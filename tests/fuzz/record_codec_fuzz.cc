// fuzz-deps: veld_wire veld_base
// Converts arbitrary bytes through every decode table with the checked entry point, then
// encodes the result again: nothing may read or write outside the buffers, and a decoded
// record always encodes to exactly its wire size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wire/all_records.h"
#include "wire/record_codec.h"

namespace {

// Every number pair, which no record table uses, on the same bytes.
struct Numbers {
  int32_t long_text;
  double money;
  int16_t short_text;
  int32_t binary;
};
constexpr veld::FieldDesc kNumbersIn[] = {veld::Field(99, 'A', 'L'), veld::Field(16, 'A', 'M'),
                                          veld::Field(7, 'A', 'S'), veld::Field(4, 'A', 'N'),
                                          veld::kEndOfTable};
constexpr veld::FieldDesc kNumbersOut[] = {veld::Field(11, 'L', 'A'), veld::Field(16, 'M', 'A'),
                                           veld::Field(6, 'S', 'A'), veld::Field(4, 'L', 'B'),
                                           veld::kEndOfTable};

void FuzzNumbers(const uint8_t* data, size_t size) {
  std::vector<uint8_t> wire(data, data + size);
  Numbers n{};
  if (veld::DecodeRecord(wire.data(), wire.size(), kNumbersIn, &n) != 1) return;
  std::vector<uint8_t> back(veld::WireSize(kNumbersOut));
  if (veld::EncodeRecord(n, kNumbersOut, back.data(), back.size()) != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const veld::RecordLayout& r : veld::AllRecordLayouts()) {
    // Exact-size buffers so that ASan sees any access beyond them.
    std::vector<uint8_t> wire(data, data + size);
    std::vector<uint8_t> native(r.native_size);
    const int decoded =
        veld::DecodeRecord(wire.data(), wire.size(), native.data(), native.size(), r.in);
    if (decoded != (size >= r.wire_size ? 1 : 0)) std::abort();
    if (decoded != 1) continue;
    std::vector<uint8_t> back(r.wire_size);
    if (veld::EncodeRecord(native.data(), native.size(), back.data(), back.size(), r.out) != 1) {
      std::abort();
    }
  }
  FuzzNumbers(data, size);
  return 0;
}
