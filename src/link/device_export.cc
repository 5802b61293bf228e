#include "link/device_export.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "base/gate_log.h"
#include "link/tolm_device.h"
#include "platform/file_util.h"
#include "platform/profile_file.h"

namespace veld {
namespace {

// A library opened with dlopen, closed when the object goes away.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW)) {}
  ~LoadedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  void* Find(const char* symbol) const { return dlsym(handle_, symbol); }

 private:
  void* handle_;
};

// Makes the file at `path` writable by its owner when it exists and is not.
void ClearReadOnly(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    chmod(path.c_str(), st.st_mode | S_IWUSR);
  }
}

}  // namespace

int ExportUserCert(GateLogger& log, const std::string& cert_path, const std::string& conf_path,
                   const char* device_password) {
  char device[40] = "";
  platform::GetProfileString("Default", "device", "", device, sizeof device, conf_path);
  if (device[0] == '\0') {
    GateLog(log, "Read Ini file(%s) error!\r\n", conf_path.c_str());
    return 0;
  }
  if (platform::GetProfileInt(device, "SaveCertEnabled", 0, conf_path) == 0) return 0;

  char dev_lib[256] = "";
  platform::GetProfileString(device, "DevLib", "", dev_lib, sizeof dev_lib, conf_path);
  if (dev_lib[0] == '\0') {
    GateLog(log, "Read Ini file(%s) error!\r\n", conf_path.c_str());
    return 0;
  }
  const int dev_num = platform::GetProfileInt(device, "DevNum", 1, conf_path);

  // A name written with Windows separators still names the same file. The library is
  // loaded by its full path; the working directory of the service is never changed.
  std::string lib_path = dev_lib;
  std::replace(lib_path.begin(), lib_path.end(), '\\', '/');
  LoadedLibrary library(lib_path);
  if (!library.loaded()) {
    GateLog(log, "load dll:%s error\r\n", lib_path.c_str());
    return 0;
  }
  auto read = reinterpret_cast<TolmReadFunction>(library.Find(kTolmReadSymbol));
  if (read == nullptr) {
    GateLog(log, "GetProcAddress error(function:TOLM_M_Read)!\r\n");
    return 0;
  }

  unsigned char cert[kTolmCertRoom] = {};
  int cert_len = 0;
  int result =
      read(kTolmOperationRead, kTolmObjectUserCert, 0, dev_num, "",
           device_password != nullptr ? device_password : "", kTolmFormatDer, cert, &cert_len);
  if (result != kTolmReadOk) return 0;
  if (cert_len <= 0 || cert_len > kTolmCertRoom) {
    GateLog(log, "TOLM_M_Read returned a certificate of %d bytes!\r\n", cert_len);
    return 0;
  }

  // The previous certificate stays beside the new one; the new one replaces it in one
  // rename, so a failed write leaves the old file in place.
  ClearReadOnly(cert_path);
  std::string previous;
  if (platform::ReadWholeFile(cert_path, &previous, 1 << 20)) {
    platform::WriteFileAtomically(cert_path + ".bak", previous);
  }
  std::string_view bytes(reinterpret_cast<const char*>(cert), static_cast<size_t>(cert_len));
  bool written = platform::WriteFileAtomically(cert_path, bytes);
  if (!written) {
    GateLog(log, "Create file: %s Error!\r\n", cert_path.c_str());
    return 0;
  }
  return 1;
}

}  // namespace veld
