// Requests for the simulator's BANK/ECHO service (it answers "41" with the request's data)
// through a logged-on veld client session: the fields the tests send and one round trip.
// Plain helpers; each call uses only the session it is given.
#pragma once

#include <string>

#include "veldclient/byte_stream.h"
#include "veldclient/client_session.h"
#include "veldclient/message.h"

namespace veld::testing {

// A "40" request of `user_id` (as the client writes it) for BANK/ECHO, service type 01.
inline client::RequestFields EchoFields(const std::string& user_id) {
  client::RequestFields fields;
  fields.msgtype = "40";
  fields.domain = "BANK";
  fields.name = "ECHO";
  fields.type = "01";
  fields.user_id = user_id;
  fields.operator_id = user_id;
  return fields;
}

// Sends `data` with `fields` and reads the answer: its message into *message and *head,
// its data into *echoed. False with `error` when either direction fails.
inline bool SendEcho(client::ClientSession& session, const client::RequestFields& fields,
                     const std::string& data, client::ReceivedMessage* message, AnsHead* head,
                     std::string* echoed, client::ClientError* error) {
  client::MemorySource source(data);
  client::MemorySink sink(echoed);
  return session.Send(client::BuildRequestHead(fields, data.size()), &source, data.size(), error) &&
         session.ReceiveReply(message, head, &sink, error);
}

}  // namespace veld::testing
