// Failure codes and texts of the crypto SDK: OpenSSL's per-thread error queue plus this
// library's own reasons (raised into the same queue under ERR_LIB_USER). Every function
// works on the calling thread's queue only and is safe to call from any thread.
#pragma once

#include <span>
#include <string>

namespace veld::qelt {

// This library's own failure reasons, raised with RaiseQeltError.
enum class QeltReason : int {
  kBadArgument = 1,     // null pointer, unknown algorithm, wrong key record or mode
  kOutputTooSmall = 2,  // the caller's room is smaller than the result
  kBadLength = 3,       // input length impossible for the format
  kNoMagic = 4,         // password-encrypted data without "Salted__"
  kBadSignatureLength = 5,
  kKeyNotUsable = 6,  // not a 1024-bit RSA key where one is required
  kEngineConfig = 7,  // device configuration missing or incomplete
  kFileTooLarge = 8,
  kFileRead = 9,
};

// Pushes `reason` onto the calling thread's OpenSSL error queue.
void RaiseQeltError(QeltReason reason);

// Returns the code of the most recent failure on this thread (0: none) and empties the
// thread's error queue, so that a later TLS call does not see stale errors.
unsigned long QELT_SSL_GetLastError();

// Writes the text of `code` into `text` (NUL-terminated, cut to fit; callers pass a
// 256-byte buffer). Returns 1, or -1 when `text` is empty.
int QELT_SSL_FormatErrMsg(unsigned long code, std::span<char> text);

// Empties the calling thread's error queue into one log text, oldest first, entries
// separated by "; " (with any detail OpenSSL recorded). "" when the queue was empty.
std::string DrainOpensslErrors();

}  // namespace veld::qelt
