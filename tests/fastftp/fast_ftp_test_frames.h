// Frames for the fast-FTP tests: client frames (17-byte prefix, never encrypted on this
// channel) and server frames (9-byte prefix) as raw bytes, plain or packed the way a
// central server packs them. Test thread only.
#pragma once

#include <cstdint>
#include <string>

#include "support/fake_central_server.h"
#include "wire/fzxy_buf.h"
#include "wire/kestra_transfer.h"
#include "wire/message_records.h"
#include "wire/record_codec.h"

namespace veld::testing {

// A client frame: PkgSize = OrgSize = the payload length, ZipFlag '0', blank filler.
inline std::string ClientFrame(const std::string& payload) {
  TxbHead head{static_cast<int32_t>(payload.size()), '0', static_cast<int32_t>(payload.size()),
               "        "};
  std::string bytes(kTxbLen, '\0');
  EncodeRecord(head, kTxbHeadOut, bytes.data(), kTxbLen);
  return bytes + payload;
}

// A 9-byte server prefix as given (sizes taken as unsigned on the wire).
inline std::string ServerPrefix(uint32_t pkg, char zip, uint32_t org) {
  SslHead head{static_cast<int32_t>(pkg), zip, static_cast<int32_t>(org)};
  std::string bytes(kSslHeadLen, '\0');
  EncodeRecord(head, kSslHeadOut, bytes.data(), kSslHeadLen);
  return bytes;
}

// The server frame of `payload` packed by size (TransToKestra), through a buffer in
// `temp_dir`.
inline std::string PackedServerFrame(GateLogger& log, const std::string& temp_dir,
                                     const std::string& payload) {
  const std::string plain = ServerFrame(payload);
  FzxyBuf buffer(log);
  buffer.Init(temp_dir);
  const auto size = static_cast<int64_t>(plain.size());
  if (buffer.SetSize(size) != size || buffer.MemcpyToFzxy(0, plain.data(), size) != size ||
      TransToKestra(buffer) != 1) {
    return "";
  }
  std::string packed(static_cast<size_t>(buffer.GetSize()), '\0');
  if (buffer.FzxyToMemcpy(packed.data(), 0, buffer.GetSize()) != buffer.GetSize()) return "";
  return packed;
}

// Bytes with a pattern that `seed` changes and that compresses only somewhat.
inline std::string Pattern(size_t size, unsigned seed = 7) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace veld::testing
