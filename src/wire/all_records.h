// Catalogue of every record layout of the gateway: name, decode and encode table, native
// and wire size. For code that treats all records alike (tests, fuzzing, format checks).
// Constant data; safe for concurrent use.
#pragma once

#include <cstddef>
#include <span>

#include "wire/record_codec.h"

namespace veld {

struct RecordLayout {
  const char* name;      // the native struct's name
  const FieldDesc* in;   // wire -> native
  const FieldDesc* out;  // native -> wire
  size_t native_size;    // sizeof the native struct
  size_t wire_size;      // bytes on the wire
};

// Every record of message_records.h, table_records.h, service_records.h and hall_records.h.
std::span<const RecordLayout> AllRecordLayouts();

}  // namespace veld
