// Exporting the gateway's user certificate from its crypto device: the device library
// named in localpub/tolm.conf is loaded with dlopen and asked for the certificate, which
// then replaces the certificate file (the previous file is kept as "<file>.bak").
// Start-up thread only (it rewrites the certificate file the engine reads).
#pragma once

#include <string>

namespace veld {

class GateLogger;

// ExportUserCert: reads Default/device and, in the device's section, SaveCertEnabled,
// DevLib and DevNum from the device configuration file at `conf_path`; when export is
// enabled, loads DevLib (a path with '/' separators, or a bare name looked up on the
// library path), calls its TOLM_M_Read with DevNum and `device_password`, and writes the
// certificate to `cert_path` atomically, after copying an existing file to
// "<cert_path>.bak". Returns 1 when the certificate was read from the device and
// written; 0 otherwise (export disabled, library or export missing, device refusal, a
// length outside 1..kTolmCertRoom, or the file could not be written), with a log line
// for every failure except a disabled export.
int ExportUserCert(GateLogger& log, const std::string& cert_path, const std::string& conf_path,
                   const char* device_password);

}  // namespace veld
