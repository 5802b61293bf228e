/*
 * Maps this library's failure reasons and OpenSSL error codes to text. Reasons are pushed into
 * OpenSSL's per-thread queue under ERR_LIB_USER with their text attached as data. CodeText renders
 * either kind of code, so QELT_SSL_FormatErrMsg and DrainOpensslErrors give text for both in one
 * form.
 */
#include "qelt/errors.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstring>

namespace veld::qelt {
namespace {

const char* QeltReasonText(int reason) {
  switch (static_cast<QeltReason>(reason)) {
    case QeltReason::kBadArgument:
      return "bad argument";
    case QeltReason::kOutputTooSmall:
      return "output buffer too small";
    case QeltReason::kBadLength:
      return "input length invalid for the format";
    case QeltReason::kNoMagic:
      return "missing Salted__ header";
    case QeltReason::kBadSignatureLength:
      return "signature length is not 128";
    case QeltReason::kKeyNotUsable:
      return "key is not a 1024-bit RSA key";
    case QeltReason::kEngineConfig:
      return "device configuration missing or incomplete";
    case QeltReason::kFileTooLarge:
      return "file too large";
    case QeltReason::kFileRead:
      return "file read error";
  }
  // Any value not named in the enum, including 0, lands here.
  return "unknown reason";
}

// Text of one code into `text` (which has room for at least one byte).
void CodeText(unsigned long code, char* text, size_t room) {
  if (code == 0) {
    std::snprintf(text, room, "no error recorded");
  } else if (ERR_GET_LIB(code) == ERR_LIB_USER) {
    std::snprintf(text, room, "qelt: %s", QeltReasonText(ERR_GET_REASON(code)));
  } else {
    // OpenSSL's own text, cut to `room` bytes including the terminator.
    ERR_error_string_n(code, text, room);
  }
}

}  // namespace

void RaiseQeltError(QeltReason reason) {
  ERR_raise_data(ERR_LIB_USER, static_cast<int>(reason), "%s",
                 QeltReasonText(static_cast<int>(reason)));
}

unsigned long QELT_SSL_GetLastError() {
  // The newest entry is reported, not the oldest one that started the failure.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return code;
}

int QELT_SSL_FormatErrMsg(unsigned long code, std::span<char> text) {
  // snprintf needs at least one byte for the terminator.
  if (text.empty()) return -1;
  CodeText(code, text.data(), text.size());
  return 1;
}

std::string DrainOpensslErrors() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code;
  // Each call pops the oldest entry with its attached detail; the loop ends when the queue is
  // empty.
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    char text[256];
    CodeText(code, text, sizeof(text));
    if (!out.empty()) out += "; ";
    out += text;
    // Our own reasons carry their text as data too; do not print it twice.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0' &&
        ERR_GET_LIB(code) != ERR_LIB_USER) {
      out += " (";
      out += data;
      out += ")";
    }
  }
  return out;
}

}  // namespace veld::qelt
