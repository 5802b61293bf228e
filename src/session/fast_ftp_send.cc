/*
 * Stamps the gateway's activity time, packs the buffer with TransToKestra, reads the SSL head it
 * leaves to size the frame, then writes the whole frame to the fast-FTP socket, with the send able
 * to stop on bServiceStopping.
 */
#include "session/fast_ftp_send.h"

#include <cstdint>

#include "base/gate_log.h"
#include "platform/clock.h"
#include "session/gateway.h"
#include "wire/frame_prefix.h"
#include "wire/frame_send.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"

namespace veld {

int SendToFastFtp(Gateway& g, int socket, FzxyBuf& buffer) {
  g.tLastActive = g.clock.Now();
  if (TransToKestra(buffer, g.GateConfig.ZipLevel) != 1) return 0;
  SslHead head{};
  if (!ReadSslHead(buffer, &head)) return 0;
  // The bytes sent are the head's PkgSize plus the head itself. Both are widened to 64 bits before
  // they are added, so the sum cannot overflow int.
  const int64_t total = int64_t{WireSize32(head.PkgSize)} + int64_t{kSslHeadLen};
  int error = 0;
  if (SendFzxyBytes(
          socket, buffer, total, [&g] { return g.bServiceStopping.load() != 0; }, &error) != 1) {
    GateLog(g.log, "communication:fast ftp send ret=-1:err=%d\r\n", error);
    return 0;
  }
  return 1;
}

}  // namespace veld
