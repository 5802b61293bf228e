// fuzz-deps: veldclient veld_wire veld_qelt veld_platform
// Bytes from a gateway as the workstation reads them: frame prefixes, encrypted and plain
// payloads, reply heads with their DataSize, logon replies and the online-session list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "veldclient/frame_channel.h"
#include "veldclient/message.h"

namespace {

// Hands out the fuzz input as the peer's bytes, then reports the connection closed.
class MemoryTransport final : public veld::client::Transport {
 public:
  explicit MemoryTransport(std::string_view bytes) : bytes_(bytes) {}
  int64_t Read(void* buf, size_t len, int) override {
    if (bytes_.empty()) return veld::client::kIoClosed;
    const size_t n = len < bytes_.size() ? len : bytes_.size();
    std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return static_cast<int64_t>(n);
  }
  int64_t WriteAll(const void*, size_t len, int) override { return static_cast<int64_t>(len); }

 private:
  std::string_view bytes_;
};

void ReadAll(std::string_view bytes, bool encrypted) {
  MemoryTransport transport(bytes);
  veld::client::FrameChannel channel(&transport, 0);
  if (encrypted) {
    const veld::client::SessionKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    channel.SetKey(key);
  }
  for (int i = 0; i < 4; ++i) {
    veld::client::ReceivedMessage message;
    std::string data;
    veld::client::MemorySink sink(&data, 1 << 20);
    auto data_len_of = [](std::string_view, std::string_view head) -> uint64_t {
      const int64_t n = veld::client::ReplyDataSize(head);
      return n < 0 ? 0 : static_cast<uint64_t>(n);
    };
    if (!channel.RecvMessage(&message, data_len_of, &sink, nullptr)) return;
    veld::client::LogonReply reply;
    veld::client::DecodeLogonReply(message.msgtype, message.head, &reply);
    veld::client::ParseOnlineList(data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ReadAll(bytes, (data[0] & 1) != 0);
  return 0;
}
