/*
 * Fills a caller buffer with RAND_bytes output, clearing the thread's error queue first.
 */
#include "qelt/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "qelt/constants.h"
#include "qelt/errors.h"

namespace veld::qelt {

int QELT_GenRandData(uint32_t len, void* out) {
  ERR_clear_error();
  if (out == nullptr || len > INT_MAX) {
    RaiseQeltError(QeltReason::kBadArgument);
    return kQeltFail;
  }
  // Zero bytes succeed without calling RAND_bytes; the INT_MAX check keeps the int cast exact.
  if (len == 0) return kQeltOk;
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(len)) == 1 ? kQeltOk
                                                                                  : kQeltFail;
}

}  // namespace veld::qelt
