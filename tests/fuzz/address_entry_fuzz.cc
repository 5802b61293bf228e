// fuzz-deps: veld_config veld_wire veld_qelt veld_base veld_platform
// Feeds arbitrary address-table entries (as the profile reader hands them over: at most
// 99 characters, terminated) to the entry parser and checks what it keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/address_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size < 99 ? size : 99);
  text = text.c_str();  // the profile reader's value ends at the first NUL
  veld::ServerAddress entry{};
  if (veld::ParseAddrEntry(text.c_str(), &entry)) {
    size_t host = strnlen(entry.host, sizeof entry.host);
    if (host > 30 || text.find('/') == std::string::npos) abort();
    if (text.compare(0, host, entry.host, host) != 0) abort();
  }
  return 0;
}
