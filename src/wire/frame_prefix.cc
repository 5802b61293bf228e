/*
 * Moves the client and server prefixes between a message buffer's first bytes and native records.
 * One template reads or writes either prefix through the codec, and the Plain builders fill in the
 * uncompressed prefixes the gateway sends.
 */
#include "wire/frame_prefix.h"

#include <cstring>

#include "wire/fzxy_buf.h"
#include "wire/record_codec.h"

namespace veld {
namespace {

template <class Head>
bool ReadHead(FzxyBuf& buffer, const FieldDesc* table, size_t wire_len, Head* head) {
  // Sized for the client prefix, the longer of the two lengths passed in, so it also holds the
  // 9-byte server prefix.
  uint8_t wire[kTxbLen];
  if (buffer.GetSize() < static_cast<int64_t>(wire_len)) return false;
  if (buffer.FzxyToMemcpy(wire, 0, static_cast<int64_t>(wire_len)) !=
      static_cast<int64_t>(wire_len)) {
    return false;
  }
  return DecodeRecord(wire, wire_len, table, head) == 1;
}

template <class Head>
bool WriteHead(FzxyBuf& buffer, const FieldDesc* table, size_t wire_len, const Head& head) {
  uint8_t wire[kTxbLen];
  // Writes in place over existing bytes and never grows the buffer, so the caller must size it for
  // the frame first.
  if (buffer.GetSize() < static_cast<int64_t>(wire_len)) return false;
  if (EncodeRecord(head, table, wire, wire_len) != 1) return false;
  return buffer.MemcpyToFzxy(0, wire, static_cast<int64_t>(wire_len)) ==
         static_cast<int64_t>(wire_len);
}

}  // namespace

bool ReadTxbHead(FzxyBuf& buffer, TxbHead* head) {
  return ReadHead(buffer, kTxbHeadIn, kTxbLen, head);
}
bool WriteTxbHead(FzxyBuf& buffer, const TxbHead& head) {
  return WriteHead(buffer, kTxbHeadOut, kTxbLen, head);
}
bool ReadSslHead(FzxyBuf& buffer, SslHead* head) {
  return ReadHead(buffer, kSslHeadIn, kSslHeadLen, head);
}
bool WriteSslHead(FzxyBuf& buffer, const SslHead& head) {
  return WriteHead(buffer, kSslHeadOut, kSslHeadLen, head);
}

TxbHead PlainTxbHead(int64_t pkg) {
  TxbHead head{};
  head.PkgSize = ToField32(static_cast<uint32_t>(pkg));
  head.ZipFlag = '0';
  head.OrgSize = head.PkgSize;
  memset(head.TxbFiller, ' ', 8);
  return head;
}

SslHead PlainSslHead(int64_t pkg) {
  SslHead head{};
  head.PkgSize = ToField32(static_cast<uint32_t>(pkg));
  head.ZipFlag = '0';
  head.OrgSize = head.PkgSize;
  return head;
}

}  // namespace veld
