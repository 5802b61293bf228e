// fuzz-deps: veld_platform
// Feeds arbitrary bytes to the profile-file lookup, asking for fixed names and for
// names taken from the input itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/profile_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string value;
  veld::platform::FindProfileValue(text, "InternetClient", "NUMBER", &value);
  veld::platform::FindProfileValue(text, "", "", &value);
  // A section and key name from the input: the text between the first '[' and ']',
  // and the text before the first '='.
  size_t open = text.find('[');
  size_t close = text.find(']');
  size_t eq = text.find('=');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    std::string section(text.substr(open + 1, close - open - 1));
    std::string key(eq == std::string_view::npos ? "" : text.substr(close + 1, eq - close - 1));
    veld::platform::FindProfileValue(text, section.c_str(), key.c_str(), &value);
  }
  return 0;
}
