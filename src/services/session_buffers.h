// Releasing a session's large frames once they are done: the four message buffers of a
// session keep their last frame until the next one replaces it, so a session that waits
// after a large frame would hold it (up to 2 MiB in memory, or a temporary file) for as
// long as it waits. Session thread only: it works on the buffers its thread owns.
#pragma once

namespace veld {

struct SessionRecord;

// ReleaseDoneFrames: called by a relay loop before it waits again. Every buffer whose
// frame is done drops content above kFzxyKeepLimit bytes (wire/fzxy_buf.h): the outgoing
// buffers always (their frames are sent whole before the loop goes on), DesInBuf unless a
// client frame is still arriving (s.des_in_progress), SslInBuf unless a server frame is
// (s.ssl_in_progress). Smaller frames stay. Work areas above kFzxyKeepLimit go too (the
// cipher's staging area only between frames). Returns the number of buffers and areas
// released.
int ReleaseDoneFrames(SessionRecord& s);

}  // namespace veld
