// Random data for challenges and salts, from OpenSSL's RAND_bytes.
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>

namespace veld::qelt {

// Fills `len` bytes at `out` with random data. Returns 1, or -1 when `out` is null or the
// random source fails (the output is then unspecified and must not be used).
int QELT_GenRandData(uint32_t len, void* out);

}  // namespace veld::qelt
