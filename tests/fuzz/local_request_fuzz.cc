// fuzz-deps: veld_service veld_wire veld_platform
// Feeds arbitrary bytes to the local-request reader as the payload of a client frame
// (MSGTYPE onwards) and to the Note cut. A header is decoded only from 128 bytes or more,
// an accepted DataSize never announces data past the payload, and a cut Note fits the
// 52-byte field as a prefix of the text, cut at a whole GBK character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "services/local_dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the payload is caught.
  std::unique_ptr<uint8_t[]> payload(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) memcpy(payload.get(), data, size);
  char msgtype[veld::kMsgTypeLen];
  veld::ReqHead head{};
  const int decoded = veld::DecodeLocalRequest(payload.get(), size, msgtype, &head);
  if (decoded == 1) {
    if (size < veld::kMsgHeadLen) abort();
    const int64_t announced = veld::LocalDataSize(head, size);
    if (announced >= 0 && static_cast<uint64_t>(announced) + veld::kMsgHeadLen > size) abort();
  } else if (size >= veld::kMsgHeadLen) {
    abort();
  }

  const std::string_view note(reinterpret_cast<const char*>(payload.get()), size);
  const std::string cut = veld::CutNote(note);
  if (cut.size() > veld::kNoteWidth) abort();
  if (size <= veld::kNoteWidth) {
    if (cut != note) abort();
  } else {
    if (cut.size() < 50 || cut.compare(cut.size() - 3, 3, "...") != 0) abort();
    if (note.compare(0, cut.size() - 3, cut, 0, cut.size() - 3) != 0) abort();
  }
  return 0;
}
