// fuzz-deps: veld_service veld_wire veld_config veld_platform
// Feeds arbitrary bytes to a session as a client would, in segments of a size the first
// byte chooses, through RecvFromClient (prefix collection, size limit, decryption), and
// decrypts the bytes as one whole frame. Every frame handed on must be a consistent
// plain frame; nothing may read past a frame.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/memory_registry.h"
#include "platform/paths.h"
#include "service/gateway_parts.h"
#include "service/service_status.h"
#include "services/client_link.h"
#include "session/gateway.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"
#include "wire/txb_cipher.h"

namespace {

constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class NoStatus final : public veld::ServiceStatus {
 public:
  bool ReportStatusToSCMgr(veld::ServiceState, int, int) override { return true; }
  void ReportServiceError(const std::string&) override {}
};

veld::Gateway& FuzzGateway() {
  static std::unique_ptr<veld::platform::Clock> clock = veld::platform::NewSystemClock();
  static std::unique_ptr<veld::platform::MemoryRegistry> registry =
      veld::platform::NewMemoryRegistry();
  static NoStatus status;
  static veld::BasicGatewayParts parts;  // never called: no start-up runs
  static veld::Gateway* g = [] {
    auto* gateway = new veld::Gateway(veld::GatewayEnvironment{
        veld::platform::InstancePaths("/nonexistent-veld-fuzz"), *registry, *clock, status, parts});
    gateway->log.SetConsole(nullptr);
    // No Temp folder exists there; the limit keeps every frame in memory anyway.
    gateway->szGatePath = "txb-frame-fuzz-no-such-folder/";
    gateway->GateConfig.MaxFrameSize = 0x10000;
    return gateway;
  }();
  return *g;
}

int CheckPlainFrame(veld::Gateway&, veld::SessionRecord& s) {
  veld::TxbHead head{};
  if (!veld::ReadTxbHead(*s.DesInBuf, &head)) abort();
  if (head.PkgSize != head.OrgSize ||
      s.DesInBuf->GetSize() != int64_t{veld::WireSize32(head.PkgSize)} + 17) {
    abort();
  }
  return 1;
}

void ThroughTheSocket(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t segment = static_cast<size_t>(data[0] % 64) + 1;
  ++data;
  --size;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  veld::Gateway& g = FuzzGateway();
  veld::SessionRecord s;
  s.client_socket = fds[0];
  std::copy(std::begin(kKey), std::end(kKey), s.session_key);
  veld::InitSessionBuffers(g, s);
  const veld::ClientFrameHandler handler = [&g](veld::SessionRecord& rec) {
    return CheckPlainFrame(g, rec);
  };
  for (size_t sent = 0; sent < size;) {
    const size_t n = std::min(segment, size - sent);
    if (write(fds[1], data + sent, n) != static_cast<ssize_t>(n)) break;
    sent += n;
    if (veld::RecvFromClient(g, s, handler) != 1) break;
  }
  close(fds[0]);
  close(fds[1]);
}

void AsOneFrame(const uint8_t* data, size_t size) {
  veld::FzxyBuf buffer(FuzzGateway().log);
  buffer.Init("txb-frame-fuzz-no-such-folder/");
  if (buffer.SetSize(static_cast<int64_t>(size)) < 0) return;
  buffer.MemcpyToFzxy(0, data, static_cast<int64_t>(size));
  if (veld::DecryptTxb(buffer, kKey) != 1) return;
  veld::TxbHead head{};
  if (!veld::ReadTxbHead(buffer, &head) || head.PkgSize != head.OrgSize ||
      buffer.GetSize() != int64_t{veld::WireSize32(head.PkgSize)} + 17) {
    abort();
  }
  // What decrypts, encrypts to the same length again.
  if (veld::EncryptTxb(buffer, kKey) != 1 || buffer.GetSize() != static_cast<int64_t>(size)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ThroughTheSocket(data, size);
  AsOneFrame(data, size);
  return 0;
}
