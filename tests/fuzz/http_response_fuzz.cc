// fuzz-deps: veldclient
// Feeds arbitrary bytes, split at a point the input chooses, to the response reader of
// `veld http --get` and checks that the body it hands on is never longer than what came
// in and that a response it calls whole has a status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "veldclient/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  size_t body = 0;
  veld::client::HttpResponseReader reader([&body](const char*, size_t n) {
    body += n;
    return true;
  });
  const size_t first = split < length ? split : length;
  bool fed = reader.Feed(bytes, first);
  if (fed) fed = reader.Feed(bytes + first, length - first);
  const bool whole = fed && reader.Finish();
  if (body > length || reader.body_bytes() != body) abort();
  if (whole && (reader.status() < 100 || reader.status() > 999)) abort();
  return 0;
}
