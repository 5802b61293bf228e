/*
 * Builds the logon material. LogonProof hashes the stored password digest with the challenge.
 * DeriveSessionKey hashes the proof, the fixed-width user id, the challenge and the stored digest
 * into the session key. BuildLogonFrame packs the user id, proof and product information into a
 * plain prefix and an E0 or E8 head, with the user id passed through WireUserId. MakeHttpToken
 * binds a user code and session id to an address, a port and the session key through a hex digest.
 */
#include "veldclient/logon_crypto.h"

#include <cstring>

#include "qelt/digest.h"
#include "wire/message_records.h"

namespace veld::client {
namespace {

// `text` cut to `width` bytes and padded with spaces to `width`.
std::string Fixed(std::string_view text, size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

// Copies `text` into a C-string field of `room` bytes (room - 1 characters at most).
void CopyField(char* field, size_t room, std::string_view text) {
  // `room` must be at least 1; the result is always NUL-terminated.
  const size_t n = text.size() < room - 1 ? text.size() : room - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

std::string WireUserId(std::string_view user) {
  // Anything from the first NUL on is dropped before the id is padded to kUserIdLen.
  const size_t nul = user.find('\0');
  if (nul != std::string_view::npos) user = user.substr(0, nul);
  return Fixed(user, kUserIdLen);
}

std::string LogonProof(std::string_view stored_digest, std::string_view challenge) {
  std::string input(stored_digest);
  input.append(challenge);
  return qelt::HashHex(input);
}

bool DeriveSessionKey(std::string_view proof, std::string_view wire_user_id,
                      std::string_view challenge, std::string_view stored_digest, SessionKey& key) {
  std::string input;
  input.reserve(proof.size() + wire_user_id.size() + challenge.size() + stored_digest.size());
  input.append(proof).append(wire_user_id).append(challenge).append(stored_digest);
  uint8_t digest[qelt::kDigestLen] = {};
  uint32_t len = sizeof(digest);
  if (qelt::QELT_HASH(qelt::kAlgHash, input.data(), static_cast<uint32_t>(input.size()), digest,
                      &len) != qelt::kQeltOk ||
      len != qelt::kDigestLen) {
    return false;
  }
  // The key takes the leading bytes of the digest.
  std::memcpy(key, digest, sizeof(key));
  return true;
}

std::string BuildLogonFrame(const LogonFields& fields) {
  TxbHead prefix{};
  prefix.PkgSize = static_cast<int32_t>(kMsgHeadLen);
  prefix.ZipFlag = '0';
  prefix.OrgSize = static_cast<int32_t>(kMsgHeadLen);
  CopyField(prefix.TxbFiller, sizeof(prefix.TxbFiller), "");

  CliLogon body{};
  CopyField(body.UserId, sizeof(body.UserId), WireUserId(fields.user_id));
  CopyField(body.PasswordProof, sizeof(body.PasswordProof), fields.proof);
  std::string info;
  if (fields.service) {
    // With a service, the product info starts with 16-byte domain and name fields, giving 47
    // characters in all instead of 15.
    info = Fixed(fields.service_domain, 16) + Fixed(fields.service_name, 16);
  }
  info += Fixed(fields.product, 8) + Fixed(fields.version, 7);
  CopyField(body.ProductInfo, sizeof(body.ProductInfo), info);

  // The frame starts as spaces, so any head bytes the encoded record does not cover stay spaces.
  // PkgSize and OrgSize are both 128 because the logon carries no data and is sent plain.
  std::string frame(kTxbLen + kMsgHeadLen, ' ');
  EncodeRecord(prefix, kTxbHeadOut, frame.data(), kTxbLen);
  frame.replace(kTxbLen, kMsgTypeLen, fields.service ? "E8" : "E0");
  EncodeRecord(body, kCliLogonOut, frame.data() + kTxbLen + kMsgTypeLen, kCliLogonLen);
  return frame;
}

std::string MakeHttpToken(std::string_view user_code, std::string_view session_id,
                          std::string_view address, std::string_view port, const SessionKey& key) {
  // Address and port are padded to 24 and 6 bytes and followed by the raw key bytes before
  // hashing, so the token changes when any of them does.
  std::string text = Fixed(address, 24) + Fixed(port, 6);
  text.append(reinterpret_cast<const char*>(key), sizeof(key));
  return Fixed(user_code, kUserIdLen) + Fixed(session_id, kUserIdLen) + qelt::HashHex(text);
}

}  // namespace veld::client
