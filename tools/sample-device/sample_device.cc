// The sample crypto-device library: a device is a folder, and TOLM_M_Read hands out the
// user certificate kept there. Device N is the folder "<devices>/N/", where <devices> is
// $VELD_DEVICE_DIR when set, else the folder this library was loaded from. The folder
// holds "signcert.der" and, optionally, "password": when present, the device password
// must equal its content (one trailing newline ignored). Stateless; any thread.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/tolm_device.h"

namespace {

// Any object of this library; dladdr names the file it was loaded from.
const int kAnchor = 0;

// The folder that holds the device folders, ending with '/'.
std::string DevicesFolder() {
  const char* env = getenv("VELD_DEVICE_DIR");
  std::string folder;
  if (env != nullptr && env[0] != '\0') {
    folder = env;
  } else {
    Dl_info info{};
    if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) {
      return "./";
    }
    folder = info.dli_fname;
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Reads at most `room` bytes of the file at `path` into `out`. Returns the length, or -1
// when the file cannot be read or is larger than `room`.
long ReadUpTo(const std::string& path, unsigned char* out, size_t room) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return -1;
  size_t len = fread(out, 1, room, file);
  bool more = fgetc(file) != EOF;
  bool failed = ferror(file) != 0;
  fclose(file);
  if (more || failed) return -1;
  return static_cast<long>(len);
}

// True when the device has no password file or `password` equals its content.
bool PasswordAccepted(const std::string& device, const char* password) {
  unsigned char stored[256];
  long len = ReadUpTo(device + "password", stored, sizeof stored);
  if (len < 0) return true;
  if (len > 0 && stored[len - 1] == '\n') --len;
  size_t given = strlen(password);
  return given == static_cast<size_t>(len) && memcmp(stored, password, given) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TOLM_M_Read(
    int operation, int object, int flags, int device_number, const char* name, const char* password,
    int format, unsigned char* out, int* out_len) {
  using namespace veld;
  if (operation != kTolmOperationRead || object != kTolmObjectUserCert || flags != 0 ||
      format != kTolmFormatDer || device_number < 0 || name == nullptr || password == nullptr ||
      out == nullptr || out_len == nullptr) {
    return 0;
  }
  const std::string device = DevicesFolder() + std::to_string(device_number) + "/";
  if (!PasswordAccepted(device, password)) return 0;
  long len = ReadUpTo(device + "signcert.der", out, kTolmCertRoom);
  if (len <= 0) return 0;
  *out_len = static_cast<int>(len);
  return kTolmReadOk;
}
