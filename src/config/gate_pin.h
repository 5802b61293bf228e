// The files the gateway PIN protects, as every layer that touches them names them: the
// PIN file and its content, the device configuration and the device's key file, and the
// check start-up makes of a PIN against the PIN file. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veld {

// The text the PIN file holds once decrypted under the PIN (14 bytes, no terminator).
inline constexpr char kPinFileText[] = "VELDBASE GATE!";
// The most a key file may hold; a larger file cannot be one of ours.
inline constexpr size_t kKeyFileMax = 2048;
// The key file's name in the device's certificate folder.
inline constexpr char kKeyFileName[] = "signkey.der";

// Results of CheckPinFile (and of start-up's CheckPin).
inline constexpr int kPinOk = 0;
inline constexpr int kPinNoFile = -1;   // the PIN file cannot be opened (not initialised)
inline constexpr int kPinDamaged = -2;  // too short, or not in the password format at all
inline constexpr int kPinWrong = -3;    // decryption fails or the text is another

// Paths below GatePath (which ends with '/'): <GatePath>Data/GatePin.dat,
// <GatePath>localpub/tolm.conf and <GatePath>ssl/<device>/<name>.
std::string PinFilePath(const std::string& gate_path);
std::string DeviceConfPath(const std::string& gate_path);
std::string DeviceFilePath(const std::string& gate_path, const std::string& device,
                           const char* name);

// The PIN as the password operations take it: the bytes of an 8-character field up to
// its first NUL (spaces kept).
std::string_view PinText(const char (&pin)[9]);

// CheckPinFile: opens the PIN file below `gate_path` and decrypts it under `pin` (taken
// exactly as given). Returns kPinOk when it holds kPinFileText, else one of the codes
// above. Logs nothing: the caller reports the result.
int CheckPinFile(const std::string& gate_path, std::string_view pin);

}  // namespace veld
