// The transform floor of the gateway's request path, measured in this process: what the
// bytes of one request and its reply cost in the two transforms each business request
// goes through in the gateway, with nothing around them:
//   - the client-link cipher (DES-EDE-CBC in 16 KiB chunks, DecryptTxb and EncryptTxb of
//     the wire library): the request decrypted, the reply encrypted;
//   - TLS to the central server with the gateway's settings: the request encrypted, the
//     reply decrypted, on an in-memory pair of TLS objects over a BIO pair;
//   - for payloads above 4096 bytes, packing: the request packed at the gateway's
//     zlib level, the reply (packed by the server at zlib's default level)
//     expanded, with the wire library's TransToKestra and TransFromKestra on the run's own
//     request data.
// Frames are held in memory, as the gateway holds them.
// Figures are CPU time of the calling thread. Main thread only; the caller keeps the
// context it passes.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/ssl.h>

namespace veld::bench {

struct FloorSpec {
  // Payload bytes of a request frame and of its reply alike (the simulator echoes the
  // data): MSGTYPE, header, data and a signature when there is one.
  uint64_t payload = 0;
  SSL_CTX* client_ctx = nullptr;  // the gateway's TLS client context
  std::string server_cert_pem;    // the simulator's certificate and key (PEM files)
  std::string server_key_pem;
  std::string work_dir;  // an existing folder for frame buffers that do not fit memory
  std::string data;      // the request's data bytes (the payload's part after the header)
  int zip_level = 1;     // the gateway's ZipLevel
};

struct Floor {
  double cipher_us = -1;    // DecryptTxb of the request + EncryptTxb of the reply
  double tls_us = -1;       // TLS encrypt of the request frame + decrypt of the reply frame
  double pack_us = 0;       // packing the request + expanding the reply (0: not packed)
  std::string tls_version;  // what the pair negotiated
  std::string tls_cipher;
  std::string error;  // why a figure is -1
};

// Measures both figures, each over as many requests as fill about 0.3 s of CPU time (at
// least one). A failed measurement leaves its figure at -1 and says why in `error`.
Floor MeasureFloor(const FloorSpec& spec);

}  // namespace veld::bench
