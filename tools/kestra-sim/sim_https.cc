/*
 * Serves one client over TLS. After the handshake, requests are read from one buffer that may hold
 * several pipelined requests. Each request is split into its head and a Content-Length body, then
 * answered with a text page echoing the request line and body. A malformed head gets a 400 and
 * ends the connection. Stop, peer close, a failed write or "Connection: close" also end it.
 */
#include "kestra-sim/sim_https.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "kestra-sim/sim_link.h"
#include "kestra-sim/sim_message.h"
#include "qelt/cert_info.h"

namespace veld::sim {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

// The value of header `name` in `head` ("" when missing).
std::string HeaderValue(const std::string& head, const char* name) {
  // Scanning starts after the request line. A line matches only when the name, compared
  // case-insensitively, is directly followed by ':', and only leading spaces are skipped. E.g.
  // "content-length:  12" gives "12".
  size_t pos = head.find("\r\n");
  const size_t name_len = std::strlen(name);
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    if (line.size() > name_len && line[name_len] == ':' &&
        strncasecmp(line.c_str(), name, name_len) == 0) {
      const size_t v = line.find_first_not_of(' ', name_len + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end;
  }
  return "";
}

}  // namespace

void ServeHttps(SimCore& core, platform::UniqueFd fd, const std::string& peer) {
  TlsLink link(std::move(fd), core.ssl_ctx.get(), core.stop);
  std::string error;
  // The handshake is given 30000 ms before it is abandoned.
  if (!link.Accept(30000, &error)) {
    core.log.Line("https %s: handshake refused: %s", peer.c_str(), error.c_str());
    return;
  }
  qelt::CertInfo info;
  std::string user;
  if (qelt::QELT_GetCertInfoEx(link.peer_certificate(), &info) == 1) {
    // Only the first 8 bytes of cert_user are taken, cut at the first NUL and at trailing spaces.
    // The name is used only for the log.
    user = Trimmed(std::string(info.cert_user, 8).c_str());
  }
  core.log.Line("https %s: handshake ok, certificate user '%s'", peer.c_str(), user.c_str());
  std::string buffered;
  while (!core.stop.load()) {
    size_t head_end;
    // Reads 4096-byte chunks until the blank line appears. The kMaxHead check runs before each
    // read, so a head can exceed the limit by up to one chunk before it is refused.
    while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (buffered.size() > kMaxHead) {
        core.log.Line("https %s: request head too long, connection ended", peer.c_str());
        return;
      }
      char chunk[4096];
      const int n = link.TryRead(chunk, sizeof chunk);
      if (n < 0) {
        core.log.Line("https %s: peer closed the connection", peer.c_str());
        return;
      }
      if (n == 0) {
        // Nothing was read: wait up to 200 ms on the socket alone, then loop to recheck stop.
        if (core.stop.load() || link.WaitReadable(-1, 200) < 0) return;
        continue;
      }
      buffered.append(chunk, static_cast<size_t>(n));
    }
    // The head keeps the last header line's CRLF so HeaderValue can find that line's end. The
    // erase also removes the blank line, leaving any body bytes already read at the front.
    const std::string head = buffered.substr(0, head_end + 2);
    buffered.erase(0, head_end + 4);
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const std::string length_text = HeaderValue(head, "Content-Length");
    char* end = nullptr;
    // A missing header gives 0. Text with trailing junk is refused through *end, and "-1" wraps to
    // a huge value that the kMaxBody check refuses.
    const unsigned long length = std::strtoul(length_text.c_str(), &end, 10);
    if (request_line.find(' ') == std::string::npos || (!length_text.empty() && *end != '\0') ||
        length > kMaxBody) {
      core.log.Line("https %s: malformed request, connection ended", peer.c_str());
      const char bad[] =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      link.WriteAll(bad, sizeof bad - 1);
      return;
    }
    // Only the missing part of the body is read. Bytes beyond the body stay buffered for the next
    // request.
    if (buffered.size() < length) {
      const size_t have = buffered.size();
      buffered.resize(length);
      if (!link.ReadExact(buffered.data() + have, length - have)) return;
    }
    const std::string body = buffered.substr(0, length);
    buffered.erase(0, length);
    core.log.Line("https %s: %s body=%lu", peer.c_str(), request_line.c_str(), length);
    const std::string page = "kestra-sim business hall: " + request_line + "\n" + body;
    // The close choice is echoed in the reply, and the loop ends once the reply is sent.
    const bool close = strcasecmp(HeaderValue(head, "Connection").c_str(), "close") == 0;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\n" +
                        (close ? "Connection: close\r\n" : "") + "\r\n" + page;
    if (!link.WriteAll(reply.data(), reply.size()) || close) return;
  }
}

}  // namespace veld::sim
