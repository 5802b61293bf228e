// The interface of a crypto-device library: the one export TOLM_M_Read that the gateway
// looks up with dlsym to read the user certificate out of the device. Shared by the
// gateway (the caller) and the sample device library (a provider). Constants only.
#pragma once

namespace veld {

// TOLM_M_Read(0, 3, 0, device number, "", device password, 3, out, &out_len):
// reads the user certificate of device `device_number` into `out`, whose room is always
// kTolmCertRoom bytes, and sets *out_len (preset to 0 by the caller) to its length.
// Returns 1 when the certificate bytes and their length were returned; anything else is
// a failure and leaves `out` unspecified. A provider must never write more than
// kTolmCertRoom bytes.
using TolmReadFunction = int (*)(int operation, int object, int flags, int device_number,
                                 const char* name, const char* password, int format,
                                 unsigned char* out, int* out_len);

inline constexpr char kTolmReadSymbol[] = "TOLM_M_Read";
inline constexpr int kTolmOperationRead = 0;
inline constexpr int kTolmObjectUserCert = 3;
inline constexpr int kTolmFormatDer = 3;
inline constexpr int kTolmReadOk = 1;
inline constexpr int kTolmCertRoom = 2048;

}  // namespace veld
