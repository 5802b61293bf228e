// File transfer over the fast-FTP port: plain (unencrypted, no logon) frames carrying file
// requests in pieces, so files of any size move without being held whole. One thread per
// transfer; each call makes its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "veldclient/client_status.h"
#include "veldclient/frame_channel.h"

namespace veld::client {

struct FastFtpOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8021;
  int timeout_ms = 30000;
  std::string domain = "KESTRA";
  std::string name = "FTP_A_BULLET";
  std::string user_id;
  std::string operator_id;
  uint32_t chunk = 1u << 20;  // data bytes per request (upload) or asked for (download)
};

// ServiceType of each file request, and the size of the file-request record.
inline constexpr char kFtpUploadType[] = "01";
inline constexpr char kFtpDownloadType[] = "04";
inline constexpr size_t kFileReqLen = 14;

// Called with the bytes of the file moved so far and the file size (0 when unknown).
using TransferProgress = std::function<void(uint64_t done, uint64_t total)>;

// The remote name in UTF-16LE as it stands in a file request. False when `utf8` is not
// valid UTF-8 or longer than 127 UTF-16 units.
bool RemoteNameUtf16(const std::string& utf8, std::string* utf16le);

// Uploads `local_path` as `remote_name`: requests "40" of type "01" whose data is the file
// record (name length, path length 0, reserved, offset, chunk size), the name and the
// chunk, in order of offset; a last request with chunk size 0 closes the file. Every
// request must be answered with RETCODE "0000". Returns true with `*bytes` the file size;
// false with `error` (kRefused carries the RETCODE and Note).
bool FastFtpPut(const FastFtpOptions& options, const std::string& local_path,
                const std::string& remote_name, const TransferProgress& progress, uint64_t* bytes,
                ClientError* error);

// Downloads `remote_name` to `local_path`: requests "40" of type "04" at growing offsets
// until a reply returns 0 bytes. Returns true with `*bytes` the size received; false with
// `error`. A failed download leaves the partial file in place.
bool FastFtpGet(const FastFtpOptions& options, const std::string& remote_name,
                const std::string& local_path, const TransferProgress& progress, uint64_t* bytes,
                ClientError* error);

}  // namespace veld::client
