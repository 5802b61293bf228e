// fuzz-deps: veld_kestrasim
// What a peer sends the simulator: a server frame prefix, its payload in any ZipFlag
// form, the message inside, and file names of file requests. Nothing may read outside the
// input, a frame that passes the checks must expand to exactly OrgSize bytes, and a
// served path never leaves its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestra-sim/sim_frame.h"
#include "kestra-sim/sim_message.h"
#include "kestra-sim/sim_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veld::sim;
  static FrameCodec codec("/tmp/");
  const std::string path = ServedPath("/srv/files/", std::string(data, data + size));
  if (!path.empty() &&
      (path.find("/../") != std::string::npos || path.find("//") != std::string::npos ||
       path.rfind("/srv/files/", 0) != 0)) {
    std::abort();
  }
  if (size < veld::kSslHeadLen) return 0;
  veld::SslHead head{};
  std::string error;
  if (!ParseServerPrefix(data, 1 << 20, &head, &error)) return 0;
  const Bytes payload(data + veld::kSslHeadLen, data + size);
  if (payload.size() != static_cast<uint32_t>(head.PkgSize)) return 0;
  Bytes plain;
  if (!codec.Expand(head, payload, 1 << 20, &plain, &error)) return 0;
  if (plain.size() != static_cast<uint32_t>(head.OrgSize)) std::abort();
  SplitMsg msg;
  SplitMessage(plain, false, &msg, &error);
  SplitMessage(plain, true, &msg, &error);
  return 0;
}
