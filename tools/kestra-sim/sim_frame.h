// Server frames of the simulator: the 9-byte prefix checked before anything after it is
// read, expansion of the three ZipFlag forms on the way in (the relay's TransFromKestra)
// and packing on the way out (TransToKestra by size, or always one form). A FrameCodec is
// safe for concurrent use: every call works on buffers of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire/message_records.h"

namespace veld {
class GateLogger;
namespace platform {
class Clock;
}
}  // namespace veld

namespace veld::sim {

using Bytes = std::vector<uint8_t>;

// Checks a received prefix: ZipFlag '0', '1' or '2'; PkgSize and OrgSize at most
// `max_frame`; a plain frame's OrgSize equal to its PkgSize; at least a MSGTYPE in the
// payload. Returns true with *head filled, or false with the reason in *error.
bool ParseServerPrefix(const uint8_t* prefix, uint32_t max_frame, SslHead* head,
                       std::string* error);

// Builds the 9-byte prefix of a plain frame of `payload_len` bytes.
void PutPlainPrefix(uint32_t payload_len, uint8_t* prefix);

class FrameCodec final {
 public:
  // `temp_dir` (ending in '/') holds the buffers of frames of 2 MiB and more.
  explicit FrameCodec(std::string temp_dir);
  ~FrameCodec();
  FrameCodec(const FrameCodec&) = delete;
  FrameCodec& operator=(const FrameCodec&) = delete;

  // Expands the payload `packed` of a frame whose checked prefix is `head` into the plain
  // message. Returns true, or false with the reason in *error (corrupt or truncated
  // data, a length other than OrgSize).
  bool Expand(const SslHead& head, const Bytes& packed, uint32_t max_frame, Bytes* plain,
              std::string* error);
  // Packs the plain message `plain` into a whole frame (prefix included): `force` 0 packs
  // by size like the gateway, '0', '1' or '2' always uses that form. Returns true, or
  // false when packing failed.
  bool Pack(const Bytes& plain, char force, Bytes* frame);

 private:
  std::string temp_dir_;
  std::unique_ptr<platform::Clock> clock_;
  std::unique_ptr<GateLogger> log_;
};

}  // namespace veld::sim
