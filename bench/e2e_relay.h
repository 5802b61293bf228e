// The relay baseline of the end-to-end program: Debian's stunnel as a plain TLS relay of
// the same shape as the gateway, TLS in and TLS out with no business logic. The workload
// connects with TLS to stunnel, which shows it the simulator's server certificate; stunnel
// connects with TLS to the simulator and presents the gateway's certificate and key. The
// two halves are two services of one stunnel process joined by a Unix socket in the
// relay's folder. The relay is a child in the caller's ProcessSet, which stops it. Main
// thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "e2e_processes.h"

namespace veld::bench {

struct RelaySetup {
  std::string dir;                 // the relay's folder: made here, must not exist yet
  uint16_t port = 0;               // where the relay takes the workload's TLS (127.0.0.1)
  uint16_t server_port = 0;        // the simulator (127.0.0.1)
  std::string server_cert_pem;     // the certificate shown to the workload (PEM file, copied)
  std::string server_key_pem;      // its private key (PEM file)
  X509* root = nullptr;            // the root the simulator's chain is verified against
  X509* client_cert = nullptr;     // the gateway's certificate, shown to the simulator
  EVP_PKEY* client_key = nullptr;  // the gateway's private key
};

// Makes setup.dir, writes there as PEM files (mode 0600) the server certificate with
// fixed DH parameters after it, the root, the gateway's certificate and its key, and
// stunnel's configuration (foreground, pid file and log in the folder), starts `stunnel4` (or
// `stunnel`) from $PATH and waits up to 10 s until it has read its configuration. Returns its pid,
// or -1 with `error` set: stunnel not installed, a folder path too long for a Unix socket, a file
// that could not be written, or a start that failed (with the end of its log).
pid_t StartRelay(ProcessSet& processes, const RelaySetup& setup, std::string* error);

}  // namespace veld::bench
