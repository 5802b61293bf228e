// Request rights: before an operator's or group leader's business request is signed and
// relayed, CheckRequestRight decides whether the session may make it (service rights and,
// with ExtFtpRight '1', the file rights on mailbox and file name). A refusal is answered
// "41" "E001" at once. Runs on the session's thread; reads the permission tables under
// the Gateway's rightTableLock (shared), which the caller must not hold.
#pragma once

namespace veld {

struct Gateway;
struct SessionRecord;

// CheckRequestRight: the request in s.DesInBuf. Kind 0 operator and kind 1 group leader are
// checked, kind 2 passes, any other kind is refused. Returns 1 to relay, 0 not to (a
// refusal has already been sent).
int CheckRequestRight(Gateway& g, SessionRecord& s);

}  // namespace veld
