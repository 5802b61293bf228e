// PIN service (GATE_MANAGER / PIN_SERVICE, gate administrator only): changes the gateway's
// PIN while it runs. The PIN file, the key file (when the device keeps its key in a file)
// and the six encrypted permission tables are put under the new PIN as one unit through
// config/file_switch.h: either all of them or none change, also across a crash (start-up
// undoes an interrupted change). The permission tables' lock is held exclusively from
// the old-PIN check to the switch of szGatePin, so no session saves a table under the old
// PIN in between; the reply goes out after the lock is released.
// Runs on the console session's thread.
#pragma once

#include <functional>

#include "wire/message_records.h"

namespace veld {

struct ServicesContext;
struct SessionRecord;
class FrameView;

// DoPinService: the request's 16 data bytes (old PIN, new PIN) at frame offset 145. A
// DataSize other than 16 is refused with "E111" before anything else; ServiceType "00"
// goes to ModifyPin, "01" answers "E888", any other "E112". Returns 1.
int DoPinService(ServicesContext& g, SessionRecord& s, const FrameView& view);

// ModifyPin: changes the PIN from `old_pin` to `new_pin` (the 8-byte fields as sent; each
// is read as start-up reads a start parameter: up to its first NUL, padded with spaces to
// 8) and answers "E7" with "0000" or the failure's code (ChangePin). Returns 1.
int ModifyPin(ServicesContext& g, SessionRecord& s, const ReqHead& head, const char* old_pin,
              const char* new_pin);

// The answer of a PIN change: RETCODE and Note (GBK; "" with "0000").
struct PinAnswer {
  const char* code;
  const char* note;
};

// ChangePin: the PIN change without the reply. Reads the device and PriKeyFromFile from
// localpub/tolm.conf ("EEEE" when missing), checks `old_pin` against szGatePin over all 8
// bytes ("E113"), encrypts the PIN file's text under `new_pin` ("E018"), decrypts the key
// file under the present PIN ("EEEE", any result but success) and encrypts it under the
// new one ("E018"), encrypts the six tables under the new PIN ("EEEE"), then switches all
// files at once ("E019" when the PIN or key file cannot be written, "EEEE" for a table).
// On success szGatePin holds `new_pin`, "GatePin.dat.old" and "signkey.der.old" the
// previous files, and every table counts as saved. On any failure the files, the tables
// and szGatePin are as before. `after_step` is handed to SwitchFiles (tests stop there).
// Both PINs are 8 characters, space-padded.
PinAnswer ChangePin(ServicesContext& g, const char (&old_pin)[9], const char (&new_pin)[9],
                    const std::function<void(int)>& after_step = {});

}  // namespace veld
