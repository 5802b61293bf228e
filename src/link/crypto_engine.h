// The gateway's crypto start-up: the PIN check against Data/GatePin.dat, the crypto
// engine of the device named in localpub/tolm.conf, the gateway's certificate checks and
// private key, and the TLS client context every link to the central server uses.
// The Gateway owns everything made here (hEngine, hPriKey, hSslCtx, nCertKind).
// Start-up and shutdown thread only; afterwards the results are shared read-only.
#pragma once

#include <string>
#include <vector>

#include "config/gate_pin.h"  // kPinFileText, kKeyFileMax, the CheckPin results

namespace veld {

struct LinkContext;

// CheckPin: opens <GatePath>Data/GatePin.dat and decrypts it under g.szGatePin (its 8
// bytes as held). Returns kPinOk when it holds kPinFileText, else one of the codes above.
// Logs nothing: the caller reports the result.
int CheckPin(LinkContext& g);

// DecryptKeyFile: reads the key file at `path` (at most kKeyFileMax bytes) and decrypts
// it under g.szGatePin into *key (the caller wipes it after use). Returns 0, or -1 after
// a log line and the start-up error text when the file cannot be read or decrypted.
int DecryptKeyFile(LinkContext& g, const std::string& path, std::vector<unsigned char>* key);

// InitSslCtx: starts the crypto engine of the configured device (password g.szGateExtra),
// checks the gateway certificate <GatePath>ssl/<device>/signcert.der (exporting it from
// the device when it is missing or unusable and the device allows it) against
// g.szGateUser and today's date, loads the private key and builds the TLS client context
// that presents the certificate and verifies the server against root.der (kind 1) or
// root.pem (kind 0). Returns 0 with g.hSslCtx, g.hPriKey, g.hEngine and g.nCertKind set.
// Returns -1 after a log line and the administrator's text in the start-up error file;
// the engine is then ended and nothing is kept.
// REQUIRES: g.szGatePath, g.szGateUser, g.szGatePin set; g.hSslCtx null.
int InitSslCtx(LinkContext& g);

// EndCryptoEngine: frees g.hSslCtx, drops the private key and ends the engine (each
// when set). Safe to call more than once.
void EndCryptoEngine(LinkContext& g);

// Paths of the device configuration file and of a file in the device's certificate
// folder: <GatePath>localpub/tolm.conf and <GatePath>ssl/<device>/<name> (config/gate_pin.h).
std::string DeviceConfPath(const LinkContext& g);
std::string DeviceFilePath(const LinkContext& g, const std::string& device, const char* name);

}  // namespace veld
