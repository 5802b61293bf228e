// Files sealed under a PIN as the gateway keeps its key file, PIN file and tables: what a
// test lays down before the code under test runs, and how it reads them back to see
// which PIN they are under. Stateless; any thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "qelt/password.h"

namespace veld::testing {

// `plain` sealed under `pin` (a failure fails the test).
inline std::string SealWithPin(std::string_view pin, std::string_view plain) {
  std::string out(plain.size() + 64, '\0');
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(qelt::QELT_PasswordEncrypt(pin, plain.data(), static_cast<uint32_t>(plain.size()),
                                       out.data(), &len),
            qelt::kQeltOk);
  out.resize(len);
  return out;
}

// The plain bytes of a sealed file under `pin`, or "" when the PIN does not open it.
inline std::string OpenWithPin(std::string_view pin, const std::string& sealed) {
  std::string out(sealed.size(), '\0');
  uint32_t len = static_cast<uint32_t>(out.size());
  if (qelt::QELT_PasswordDecrypt(pin, sealed.data(), static_cast<uint32_t>(sealed.size()),
                                 out.data(), &len) != qelt::kQeltOk) {
    return "";
  }
  out.resize(len);
  return out;
}

}  // namespace veld::testing
