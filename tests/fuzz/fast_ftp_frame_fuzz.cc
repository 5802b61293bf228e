// fuzz-deps: veld_fastftp veld_service veld_wire veld_config veld_platform
// Feeds arbitrary bytes to the fast-FTP link as a central server would, then closes the
// server's end, and reads server frames with FastFtpRecvFrame until one fails (prefix
// size limit, a close mid-frame, data that does not expand). Every frame handed on must
// fill its buffer exactly, an expanded one with PkgSize = OrgSize; nothing may read past a
// frame.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fastftp/fast_ftp_recv.h"
#include "platform/clock.h"
#include "platform/memory_registry.h"
#include "platform/paths.h"
#include "service/gateway_parts.h"
#include "service/service_status.h"
#include "session/gateway.h"
#include "wire/frame_prefix.h"
#include "wire/fzxy_buf.h"

namespace {

class NoStatus final : public veld::ServiceStatus {
 public:
  bool ReportStatusToSCMgr(veld::ServiceState, int, int) override { return true; }
  void ReportServiceError(const std::string&) override {}
};

constexpr char kNoFolder[] = "fast-ftp-frame-fuzz-no-such-folder/";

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
    gateway->szGatePath = kNoFolder;
    gateway->GateConfig.MaxFrameSize = 0x10000;
    return gateway;
  }();
  return *g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // What the socket buffer takes goes in; the server's end is then closed, so no read
  // ever waits for more.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = write(fds[1], data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fds[1]);
  veld::Gateway& g = FuzzGateway();
  veld::FzxyBuf in(g.log);
  in.Init(kNoFolder);
  veld::SslHead plain{};
  while (veld::FastFtpRecvFrame(g, fds[0], in, &plain) == 1) {
    veld::SslHead stored{};
    // An expanded frame announces its plain length twice; an unpacked one is handed on
    // with the prefix it came with (its OrgSize is the server's word, as on the TLS link).
    const bool expanded = plain.ZipFlag == '1' || plain.ZipFlag == '2';
    if (!veld::ReadSslHead(in, &stored) || (expanded && plain.PkgSize != plain.OrgSize) ||
        stored.PkgSize != plain.PkgSize ||
        in.GetSize() != int64_t{veld::WireSize32(plain.PkgSize)} + 9 ||
        veld::WireSize32(plain.PkgSize) > g.GateConfig.MaxFrameSize) {
      abort();
    }
  }
  close(fds[0]);
  return 0;
}
