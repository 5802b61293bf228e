/*
 * Starts stunnel as a relay that takes TLS in and sends TLS out, between the workload and the
 * simulator. StartRelay finds the program and makes the relay's folder. Through WritePem it writes
 * the certificates and key as PEM files, putting the server certificate first with DH parameters
 * from WriteDhParameters after it. It then writes a two-service configuration with TlsSettings on
 * both halves and starts stunnel as a child of the caller's ProcessSet. It returns only once
 * stunnel's log shows the configuration was read, or -1 with an error.
 */
#include "e2e_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include "qelt/constants.h"
#include "qelt/ossl_ptr.h"

namespace veld::bench {
namespace {

// TLS 1.3 suites in OpenSSL's own default order, which the gateway keeps; stunnel's
// default puts ChaCha20 first.
constexpr char kTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// Writes `path` (created, mode 0600) through `write`, which gets a BIO on it.
bool WritePem(const std::string& path, const std::function<int(BIO*)>& write, std::string* error) {
  // O_EXCL refuses an existing file, so nothing already there is overwritten; mode 0600 because
  // one of these files holds a private key.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // BIO_CLOSE gives the descriptor to the BIO, which closes it in BIO_free; fd is closed here only
  // when no BIO could be made.
  BIO* bio = BIO_new_fd(fd, BIO_CLOSE);
  if (bio == nullptr) {
    close(fd);
    *error = "cannot write " + path;
    return false;
  }
  // `write` follows the OpenSSL convention of 1 for success, and the flush confirms the buffered
  // bytes reached the file.
  const bool ok = write(bio) == 1 && BIO_flush(bio) == 1;
  BIO_free(bio);
  if (!ok) *error = "cannot write " + path;
  return ok;
}

// Fixed DH parameters (the RFC 7919 group ffdhe2048) for the relay's server certificate
// file: without them stunnel makes fresh ones in a background thread at start, minutes of
// CPU time that would count as relaying.
int WriteDhParameters(BIO* bio) {
  using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), &EVP_PKEY_CTX_free);
  // A writable array because OSSL_PARAM_construct_utf8_string takes char*; size 0 lets OpenSSL
  // take the string's length.
  char group[] = "ffdhe2048";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0), OSSL_PARAM_END};
  EVP_PKEY* dh = nullptr;
  // Parameter generation with a named group selects that fixed group instead of generating primes.
  // Any failing step returns 0, which WritePem reports as a write error.
  if (ctx == nullptr || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 || EVP_PKEY_paramgen(ctx.get(), &dh) != 1) {
    return 0;
  }
  const qelt::EvpPkeyPtr owned(dh);
  return PEM_write_bio_Parameters(bio, dh);
}

// The TLS settings of both halves: those of the gateway's link to the central server.
std::string TlsSettings() {
  // Sets a TLS 1.2 floor and security level 1, the gateway's cipher list for TLS 1.2 and
  // kTls13Suites for 1.3. Each line ends in a newline so the text can close either service
  // section.
  return std::string("sslVersionMin = TLSv1.2\nsecurityLevel = 1\nciphers = ") +
         qelt::kGatewayCipherList + "\nciphersuites = " + kTls13Suites + "\n";
}

}  // namespace

pid_t StartRelay(ProcessSet& processes, const RelaySetup& setup, std::string* error) {
  const std::string program = FindProgram({"stunnel4", "stunnel"});
  if (program.empty()) {
    *error = "stunnel is not installed (Debian package stunnel4; .ci/install-deps adds it)";
    return -1;
  }
  const std::string& dir = setup.dir;
  const std::string inner = dir + "/inner.sock";
  // sun_path also needs room for the terminating NUL, hence >=.
  if (inner.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = inner + " is too long for a Unix socket; give a shorter --root";
    return -1;
  }
  // mkdir fails when the folder already exists, so WritePem's O_EXCL files always land in a new,
  // empty folder.
  if (mkdir(dir.c_str(), 0700) != 0) {
    *error = "cannot create " + dir + ": " + std::strerror(errno);
    return -1;
  }
  const std::string server_cert = ReadWholeFile(setup.server_cert_pem);
  if (server_cert.empty()) {
    *error = "cannot read " + setup.server_cert_pem;
    return -1;
  }
  const std::string server = dir + "/server.pem";
  const std::string root = dir + "/root.pem";
  const std::string cert = dir + "/gateway-cert.pem";
  const std::string key = dir + "/gateway-key.pem";
  const auto write_server = [&](BIO* b) {
    const int len = static_cast<int>(server_cert.size());
    // Writes the certificate bytes first and appends DH parameters to the same file; a short write
    // skips the parameters and fails.
    return BIO_write(b, server_cert.data(), len) == len ? WriteDhParameters(b) : 0;
  };
  // The || chain stops at the first failed file, whose message WritePem has already put in error.
  if (!WritePem(server, write_server, error) ||
      !WritePem(
          root, [&](BIO* b) { return PEM_write_bio_X509(b, setup.root); }, error) ||
      !WritePem(
          cert, [&](BIO* b) { return PEM_write_bio_X509(b, setup.client_cert); }, error) ||
      !WritePem(
          key,
          [&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, setup.client_key, nullptr, nullptr, 0, nullptr,
                                            nullptr);
          },
          error)) {
    return -1;
  }

  const std::string log = dir + "/stunnel.log";
  const std::string config =
      "; e2e_bench relay: TLS from the workload in, TLS to the simulator out\n"
      "foreground = yes\npid = " +
      dir + "/stunnel.pid\noutput = " + log +
      "\nsyslog = no\ndebug = notice\n\n"
      "[workload]\naccept = 127.0.0.1:" +
      std::to_string(setup.port) + "\nconnect = " + inner + "\ncert = " + server +
      "\nkey = " + setup.server_key_pem + "\n" + TlsSettings() +
      "\n[server]\nclient = yes\naccept = " + inner +
      "\nconnect = 127.0.0.1:" + std::to_string(setup.server_port) + "\ncert = " + cert +
      "\nkey = " + key + "\nCAfile = " + root + "\nverifyChain = yes\n" + TlsSettings();
  const std::string config_path = dir + "/stunnel.conf";
  {
    std::ofstream out(config_path, std::ios::binary | std::ios::trunc);
    out << config;
    if (!out.flush()) {
      *error = "cannot write " + config_path;
      return -1;
    }
  }
  // ProcessSet::Stop sends SIGTERM first. stunnel's own output goes to stunnel.out and its log to
  // stunnel.log.
  const pid_t pid =
      processes.Start({program, config_path}, {}, dir + "/stunnel.out", SIGTERM, error);
  if (pid < 0) return -1;
  // Polls stunnel.log for up to 10 s, and stunnel ending first also fails. On failure the process
  // stays in the ProcessSet for the caller to stop.
  if (!WaitForText(
          processes, pid, [&] { return ReadWholeFile(log); }, "Configuration successful", 10000)) {
    *error = program + " did not start\n" + Tail(ReadWholeFile(dir + "/stunnel.out"), 10);
    return -1;
  }
  return pid;
}

}  // namespace veld::bench
