// The signing service of the operator services: signs the data part of a client's
// request with the gateway's key and answers with the signature. Runs on the session's
// own thread.
#pragma once

#include "wire/message_records.h"

namespace veld {

struct ServicesContext;
struct SessionRecord;

// DoCliSignData: the local service that signs the data part of the client's request
// (`head` decoded from s.DesInBuf) and answers "E7" with the 128-byte signature. A
// DataSize that is not nine digits or runs past the frame is answered "E111"; signing
// failures "E020". Returns the send result, or 1 after an error reply.
int DoCliSignData(ServicesContext& g, SessionRecord& s, const ReqHead& head);

}  // namespace veld
