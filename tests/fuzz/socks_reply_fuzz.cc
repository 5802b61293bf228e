// fuzz-deps: veld_service veld_wire veld_qelt veld_base veld_platform
// Feeds arbitrary proxy replies to the reply checks the way the receive loop does:
// growing prefixes, each only as long as the reply is said to be, in a buffer of
// exactly that many bytes so that any read beyond it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/socks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veld::SocksReply;
  for (SocksReply kind : {SocksReply::kSocks4, SocksReply::kSocks5Method, SocksReply::kSocks5Auth,
                          SocksReply::kSocks5Connect}) {
    size_t got = 0;
    for (;;) {
      std::vector<unsigned char> buffer(data, data + got);
      size_t need = veld::SocksReplyLength(kind, buffer.data(), got);
      if (need > veld::kSocksReplyMax) abort();
      if (got >= need || got >= size) break;
      got = need < size ? need : size;
    }
    std::vector<unsigned char> reply(data, data + got);
    unsigned char method = 0xEE;
    int granted = veld::CheckSocksReply(kind, reply.data(), reply.size(), &method);
    if (granted != 0 && granted != 1) abort();
    if (kind == SocksReply::kSocks5Method && granted == 1 && method != 0 && method != 2) abort();
  }
  return 0;
}
