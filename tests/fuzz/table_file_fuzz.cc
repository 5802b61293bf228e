// fuzz-deps: veld_config veld_wire veld_qelt veld_base veld_platform
// Feeds arbitrary bytes to the readers of the permission-table files: every encrypted table
// decodes them as a table image (each loaded record must encode back to exactly its record
// length), the extended-right parser reads them as text (each record found keeps its texts
// within their widths and a right index '0'..'3'), and GlobMatch takes them as pattern and
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/gate_log.h"
#include "config/ext_rights.h"
#include "config/glob_match.h"
#include "config/permission_tables.h"
#include "config/right_search.h"
#include "platform/clock.h"

namespace {

struct Context {
  Context() : clock(veld::platform::NewSystemClock()), log(*clock) { log.SetConsole(nullptr); }
  std::string gate_path = "/nonexistent/";
  char pin[9] = "1234    ";
  std::mutex serial_lock;
  std::unique_ptr<veld::platform::Clock> clock;
  veld::GateLogger log;
};

template <class Record>
void CheckEncodes(const veld::TypedList<Record>& list, const veld::FieldDesc* out, size_t len) {
  char wire[256];
  for (const Record* record : list) {
    if (veld::EncodeRecord(*record, out, wire, len) != 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Context* context = new Context;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  veld::RightTableSet set(context->gate_path, context->pin, context->log, context->serial_lock);
  for (int id = 0; id < veld::kEncryptedTableCount; ++id) {
    const int loaded =
        veld::LoadTableImage(set, static_cast<veld::TableId>(id), bytes, context->pin);
    if (loaded < 0) std::abort();
  }
  if (set.UserList.GetCount() != static_cast<int>(size / veld::kUserTableLen)) std::abort();
  CheckEncodes(set.UserList, veld::kUserRecordOut, veld::kUserTableLen);
  CheckEncodes(set.GroupList, veld::kGroupRecordOut, veld::kGroupTableLen);
  CheckEncodes(set.UserRightList, veld::kUserRightRecordOut, veld::kUserRightTableLen);
  CheckEncodes(set.GroupRightList, veld::kGroupRightRecordOut, veld::kGroupRightTableLen);
  CheckEncodes(set.UserFtpRightList, veld::kFtpRightRecordOut, veld::kFtpRightTableLen);
  CheckEncodes(set.GroupFtpRightList, veld::kFtpRightRecordOut, veld::kFtpRightTableLen);
  int pos = veld::kSearchStart;
  veld::FindUser(set.UserList, "OPER0001");
  while (veld::NextByFirstCode(set.UserFtpRightList, "OPER0001", &pos) != nullptr) {
  }

  veld::ExtRightList ext;
  veld::ParseExtRightText(bytes, &ext);
  for (const veld::ExtRightRecord* r : ext) {
    if (strnlen(r->ServiceDomain, sizeof r->ServiceDomain) > veld::kExtDomainMax ||
        strnlen(r->ServiceName, sizeof r->ServiceName) > veld::kExtNameMax ||
        strnlen(r->ServiceType, sizeof r->ServiceType) > veld::kExtTypeMax || r->RightIndex < '0' ||
        r->RightIndex > '3') {
      std::abort();
    }
  }
  ext.DeleteAll();

  const std::string text(bytes);
  const size_t half = text.size() / 2;
  veld::GlobMatch(text.substr(0, half).c_str(), text.c_str() + half);
  return 0;
}
