// The response reader of `veld http --get`: each framing decoded the same whether the
// bytes come at once or one at a time, and every way a response can be cut short or
// malformed reported instead of passing as a whole body.
#include "veldclient/http_response.h"

#include <gtest/gtest.h>

#include <string>

namespace veld::client {
namespace {

// fed becomes false at the first Feed the reader refuses; whole is true only when every Feed and
// then Finish succeeded.
struct Outcome {
  bool fed = true;
  bool whole = false;
  int status = 0;
  std::string body;
};

// Pushes `bytes` into a reader `piece` bytes at a time and gathers what the reader passes to its
// sink into the body.
Outcome Read(const std::string& bytes, size_t piece) {
  Outcome o;
  HttpResponseReader reader([&o](const char* data, size_t size) {
    o.body.append(data, size);
    return true;
  });
  // Stops at the first refused Feed, so a reader that has refused never sees later bytes.
  for (size_t at = 0; at < bytes.size() && o.fed; at += piece) {
    o.fed = reader.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  // Because of the short-circuit, Finish is not called after a refused Feed.
  o.whole = o.fed && reader.Finish();
  o.status = reader.status();
  return o;
}

struct Case {
  const char* name;
  std::string bytes;
  bool whole;
  int status;
  std::string body;
};

TEST(HttpResponseReader, DecodesEachFramingInAnyPieces) {
  // The body holds a NUL and an embedded CR LF CR LF, so it must not be taken for the end of the
  // head; the length argument keeps the NUL.
  const std::string binary("a\0b\r\n\r\nc", 8);
  // Each case gives the bytes on the wire, whether the response must count as whole, the status
  // line's code, and the body the sink must have received even when the response is not whole.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n" + binary, true, 200, binary},
      {"length, bytes after it", "HTTP/1.1 200 OK\r\ncontent-length:3\r\n\r\nabcdef", true, 200,
       "abc"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\nA\r\n0123456789\r\n"
       "0\r\nX-T: 1\r\n\r\n",
       true, 200, "abc0123456789"},
      {"up to the close", "HTTP/1.0 200 OK\r\nServer: s\r\n\r\nall of it", true, 200, "all of it"},
      {"no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, 204, ""},
      {"not found is whole", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", true, 404,
       "no"},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 200, "abc"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false,
       200, "ab"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", false,
       200, "ab"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", false, 0, ""},
      {"nothing", "", false, 0, ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", false, 0, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 200,
       ""},
      {"chunk without CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
       false, 200, "a"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       200, ""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 200, ""},
  };
  for (const Case& c : cases) {
    // A piece of size + 1 hands over everything in one Feed, 1 byte splits every token, and 7 cuts
    // at uneven places.
    for (size_t piece : {c.bytes.size() + 1, size_t{1}, size_t{7}}) {
      const Outcome o = Read(c.bytes, piece);
      EXPECT_EQ(o.whole, c.whole) << c.name << " piece " << piece;
      EXPECT_EQ(o.status, c.status) << c.name << " piece " << piece;
      EXPECT_EQ(o.body, c.body) << c.name << " piece " << piece;
    }
  }
}

TEST(HttpResponseReader, EndlessHeadOrChunkLineIsRefused) {
  HttpResponseReader head([](const char*, size_t) { return true; });
  const std::string filler(70 * 1024, 'h');
  // A header line that reaches 70 KiB without ending must be refused.
  EXPECT_FALSE(head.Feed("HTTP/1.1 200 OK\r\nX: ", 20) && head.Feed(filler.data(), filler.size()));

  HttpResponseReader chunk([](const char*, size_t) { return true; });
  const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1";
  ASSERT_TRUE(chunk.Feed(start.data(), start.size()));
  // 8 KiB of extension on one chunk-size line must be refused in the same way.
  const std::string ext(8 * 1024, ';');
  EXPECT_FALSE(chunk.Feed(ext.data(), ext.size()));
}

// A sink that returns false makes Feed fail, and Finish stays false afterwards.
TEST(HttpResponseReader, SinkFailureStopsTheRead) {
  HttpResponseReader reader([](const char*, size_t) { return false; });
  const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_FALSE(reader.Feed(bytes.data(), bytes.size()));
  EXPECT_FALSE(reader.Finish());
}

}  // namespace
}  // namespace veld::client
