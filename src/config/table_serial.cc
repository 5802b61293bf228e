#include "config/table_serial.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file_util.h"

namespace veld {

int ReadTableSerial(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  char text[kSerialTextLen + 1] = {};
  const size_t got = std::fread(text, 1, kSerialTextLen, file);
  std::fclose(file);
  text[got] = '\0';
  // Nine digits always fit a long; the clamp only guards a platform with a 32-bit long.
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool WriteTableSerial(const std::string& path, int value, std::string* error) {
  return platform::WriteFileAtomically(path, std::to_string(value), 0644, error);
}

}  // namespace veld
