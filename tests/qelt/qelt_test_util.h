// Helpers for the crypto SDK tests: running the openssl command line and byte/hex
// conversions (test keys and certificates: support/test_identity.h). Test-thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/test_identity.h"
#include "support/test_support.h"

namespace veld::qelt::testing {

// Runs `command` through the shell; stderr goes to the test log on failure.
// Returns the exit status (-1 when it could not run).
inline int RunShell(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Single-quoted shell word.
inline std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

inline std::string Str(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

// `n` bytes of a fixed, non-trivial pattern.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace veld::qelt::testing
