// fuzz-deps: veld_service veld_wire veld_platform
// Decodes arbitrary central-server replies as the server link and the gateway logon do:
// expanded first, then read as a logon answer, a transaction answer and a download reply.
// Nothing may read past the frame, and a usable download reply always holds the data it
// announces, no more than was asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/gate_log.h"
#include "link/gate_logon.h"
#include "link/server_link.h"
#include "platform/clock.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"

namespace {

// Every buffer stays in memory; a file-mode buffer would fail in this missing folder.
constexpr char kNoFolder[] = "server-reply-fuzz-no-such-folder/";
constexpr uint32_t kMaxOrg = 0x100000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<veld::platform::Clock> clock = veld::platform::NewSystemClock();
  static veld::GateLogger* log = [] {
    auto* l = new veld::GateLogger(*clock);
    l->SetConsole(nullptr);
    return l;
  }();
  if (size < 1) return 0;
  // The first byte picks the chunk size asked for; the rest is the frame as received.
  const int32_t asked = static_cast<int32_t>(data[0]) * 64;
  veld::FzxyBuf buffer(*log);
  buffer.Init(kNoFolder);
  const auto frame_size = static_cast<int64_t>(size - 1);
  if (buffer.SetSize(frame_size) < 0) return 0;
  buffer.MemcpyToFzxy(0, data + 1, frame_size);
  if (veld::TransFromKestra(buffer, kMaxOrg) != 1) return 0;

  veld::SrvLogonAns logon{};
  veld::DecodeLogonReply(buffer, "11", &logon);
  veld::TransAnswer trans{};
  veld::DecodeTransAnswer(buffer, &trans);
  veld::AnsHead head{};
  veld::FileReq record{};
  int64_t data_at = 0;
  if (veld::DecodeFileReply(buffer, asked, &head, &record, &data_at) == 1) {
    if (record.ChunkSize < 0 || record.ChunkSize > asked ||
        data_at + record.ChunkSize > buffer.GetSize()) {
      abort();
    }
    std::string bytes(static_cast<size_t>(record.ChunkSize), '\0');
    if (record.ChunkSize > 0 &&
        buffer.FzxyToMemcpy(bytes.data(), data_at, record.ChunkSize) != record.ChunkSize) {
      abort();
    }
  }
  return 0;
}
