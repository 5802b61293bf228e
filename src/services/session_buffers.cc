#include "services/session_buffers.h"

#include <memory>

#include "services/session_record.h"
#include "wire/fzxy_buf.h"

namespace veld {

int ReleaseDoneFrames(SessionRecord& s) {
  int released = 0;
  const auto release = [&released](const std::unique_ptr<FzxyBuf>& buffer) {
    if (buffer && buffer->ReleaseIfLarge() == 1) ++released;
  };
  if (s.des_in_progress == 0) release(s.DesInBuf);
  if (s.ssl_in_progress == 0) release(s.SslInBuf);
  release(s.DesOutBuf);
  release(s.SslOutBuf);
  // The work areas of the client-link cipher and the copies grow with large frames; the
  // staging area holds the bytes of a client frame still arriving.
  const auto release_area = [&released](ScratchArea& area) {
    if (area.size() <= kFzxyKeepLimit) return;
    area.Release();
    ++released;
  };
  if (s.des_in_progress == 0) release_area(s.link_cipher.in);
  release_area(s.link_cipher.out);
  release_area(s.scratch);
  return released;
}

}  // namespace veld
