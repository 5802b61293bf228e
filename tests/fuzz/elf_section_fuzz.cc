// fuzz-deps: veld_platform
// Feeds arbitrary bytes, as the module file, to the crash report's ELF section lookup.
// The last 8 bytes pick the address. A hit must carry a terminated name and an offset
// inside the address space the section covers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/crash_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("elf_section_fuzz", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  uint64_t address = 0x1000;
  if (size >= sizeof(address)) memcpy(&address, data + size - sizeof(address), sizeof(address));
  veld::platform::ElfSectionHit hit;
  memset(&hit, 0xA5, sizeof(hit));
  const int found = veld::platform::FindElfSection(fd, address, &hit);
  if (found != 0 && found != 1) std::abort();
  if (found == 1) {
    if (memchr(hit.name, '\0', sizeof(hit.name)) == nullptr) std::abort();
    if (hit.offset > address) std::abort();
  }
  return 0;
}
