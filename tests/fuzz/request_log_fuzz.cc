// fuzz-deps: veld_service veld_wire veld_qelt veld_base
// veld_ptrlist veld_platform Writes the input as a request log data file (with an empty index
// beside it) and opens it as the gateway and the reader do, then walks every descriptor and record
// the way veld reqlog does. An accepted file must account for every byte it counts, every field
// must lie inside the record, and nothing may be read past the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "audit/request_log.h"

namespace {

std::string TempBase() {
  static const std::string base = [] {
    char dir[] = "/tmp/request-log-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    static std::string made;
    made = dir;
    atexit([] {
      unlink((made + "/AppLog.zdb").c_str());
      unlink((made + "/AppLog.zid").c_str());
      rmdir(made.c_str());
    });
    return made + "/AppLog";
  }();
  return base;
}

void WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void Walk(veld::ReqLogHandle& h, size_t file_size) {
  const int64_t stored = int64_t{h.record_len} + 4;
  if (h.field_count < 1 || h.record_len < 1 || h.trailing_bytes < 0 || h.trailing_bytes >= stored) {
    abort();
  }
  if (h.header_len + h.record_count * stored + h.trailing_bytes !=
      static_cast<int64_t>(file_size)) {
    abort();
  }
  for (int i = 0; i < h.field_count; ++i) {
    veld::ReqLogFieldDesc desc;
    if (veld::LogGetField(h, i, &desc) != i) abort();
    if (desc.width <= 0 || desc.offset < 0 ||
        int64_t{desc.offset} + desc.width > int64_t{h.record_len}) {
      abort();
    }
  }
  std::string record;
  for (int64_t n = 0; n < h.record_count; ++n) {
    if (veld::LogReadRecord(h, n, &record) != 1) abort();
    if (record.size() != static_cast<size_t>(h.record_len)) abort();
  }
  if (veld::LogReadRecord(h, h.record_count, &record) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string base = TempBase();
  WriteWhole(base + ".zdb", data, size);
  WriteWhole(base + ".zid", data, 0);
  int error = 0;
  std::unique_ptr<veld::ReqLogHandle> reader = veld::LogOpenReadOnly(base, &error);
  if (reader) Walk(*reader, size);
  std::unique_ptr<veld::ReqLogHandle> writer = veld::LogOpen(base, &error);
  if ((writer != nullptr) != (reader != nullptr)) abort();
  return 0;
}
