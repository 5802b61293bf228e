// Compression of server frames: TransToKestra packs the payload of a frame bound for the
// central server by its size ('0' plain, '1' zlib stream, '2' gzip file format) and
// TransFromKestra expands a frame that came from it. Session thread only: the buffer is
// the caller's.
#pragma once

#include <cstdint>

#include "wire/message_records.h"

namespace veld {

class FzxyBuf;

// Payloads up to this size go out plain; up to kZipInMemoryLimit they are packed in
// memory as a zlib stream; larger ones as a gzip file through a temporary file.
inline constexpr uint32_t kPlainLimit = 4096;
inline constexpr uint32_t kZipInMemoryLimit = 16384;

// zlib's own default level, for callers without a setting.
inline constexpr int kDefaultPackLevel = 6;

// TransToKestra: `buffer` holds one server frame whose prefix PkgSize is the plain
// payload length (ZipFlag and OrgSize are rewritten). Packs it in place at zlib `level`
// (0-9; others mean kDefaultPackLevel); a gzip frame is packed into a new buffer like
// `buffer` (memory or an anonymous file in buffer.dir()). When that buffer cannot be
// made or written (full disk), the frame goes out plain with ZipFlag '0'.
// Returns 1 with a frame ready to send, 0 on failure (logged; the buffer is unusable).
int TransToKestra(FzxyBuf& buffer, int level = kDefaultPackLevel);

// TransFromKestra: expands the server frame in `buffer` ('0' and unknown flags are left
// as they are) into a frame whose PkgSize and OrgSize are the plain length. The frame
// must fill the buffer exactly, and OrgSize must not exceed `max_org_size`; the data
// must expand to exactly OrgSize bytes. Streams in pieces of at most 2 MiB and writes no
// temporary file besides the new buffer's own. Returns 1, or 0 (logged) with the buffer
// unchanged.
int TransFromKestra(FzxyBuf& buffer, uint32_t max_org_size);
// The same for a frame whose prefix the receiver has already decoded as `head`; the
// plain frame's prefix goes to *plain_head when given.
int TransFromKestra(FzxyBuf& buffer, uint32_t max_org_size, const SslHead& head,
                    SslHead* plain_head);

}  // namespace veld
