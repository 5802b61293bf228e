// fuzz-deps: veld_wire veld_platform
// Expands arbitrary server frames: once as the bytes arrive (prefix included), once with
// a chosen ZipFlag and OrgSize over arbitrary packed bytes. Nothing may read past the
// frame, and a successful expansion always leaves a frame whose sizes agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"

namespace {

// No temporary file may be needed: the size limit keeps every buffer in memory, and this
// folder does not exist, so a file-mode buffer would fail.
constexpr char kNoFolder[] = "kestra-expand-fuzz-no-such-folder/";
constexpr uint32_t kMaxOrg = 0x100000;

void Expand(veld::GateLogger& log, const std::string& frame) {
  veld::FzxyBuf buffer(log);
  buffer.Init(kNoFolder);
  if (buffer.SetSize(static_cast<int64_t>(frame.size())) < 0) return;
  buffer.MemcpyToFzxy(0, frame.data(), static_cast<int64_t>(frame.size()));
  veld::SslHead before{};
  const bool had_head = veld::ReadSslHead(buffer, &before);
  if (veld::TransFromKestra(buffer, kMaxOrg) != 1) return;
  veld::SslHead after{};
  if (!had_head || !veld::ReadSslHead(buffer, &after)) abort();
  if (before.ZipFlag == '1' || before.ZipFlag == '2') {
    if (after.PkgSize != after.OrgSize || after.OrgSize != before.OrgSize ||
        buffer.GetSize() != int64_t{veld::WireSize32(after.PkgSize)} + 9) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<veld::platform::Clock> clock = veld::platform::NewSystemClock();
  static veld::GateLogger* log = [] {
    auto* l = new veld::GateLogger(*clock);
    l->SetConsole(nullptr);
    return l;
  }();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Expand(*log, bytes);
  if (size >= 5) {
    // flag byte, OrgSize (4 bytes, cut to the limit), then the packed bytes.
    const char flag = (data[0] & 1) ? '2' : '1';
    const uint32_t org =
        (uint32_t{data[1]} << 24 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 8 | data[4]) %
        (kMaxOrg + 2);
    const std::string packed = bytes.substr(5);
    veld::SslHead head{veld::ToField32(static_cast<uint32_t>(packed.size())), flag,
                       veld::ToField32(org)};
    std::string frame(9, '\0');
    veld::EncodeRecord(head, veld::kSslHeadOut, frame.data(), frame.size());
    Expand(*log, frame + packed);
  }
  return 0;
}
