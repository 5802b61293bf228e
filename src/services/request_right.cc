#include "services/request_right.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/gate_log.h"
#include "config/glob_match.h"
#include "config/permission_tables.h"
#include "config/right_search.h"
#include "platform/text_encoding.h"
#include "services/file_op_head.h"
#include "services/local_dispatch.h"
#include "services/services_context.h"
#include "services/session_record.h"
#include "wire/frame_layout.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/message_records.h"

namespace veld {
namespace {

constexpr size_t kFieldLen16 = 16;
constexpr size_t kTypeLen = 2;

constexpr char kRefusalMsgType[] = "41";
constexpr char kAllDomains[] = "*ALL            ";
constexpr char kAllNames[] = "****************";
constexpr char kAllTypes[] = "**";
constexpr char kAllMailboxes[] = "********";
constexpr char kRenameType[] = "03";
// The only services a group leader reaches through a right for the service itself.
constexpr char kFileListService[] = "FTP_A_QS        ";
constexpr char kBulletinService[] = "FTP_A_BULLET    ";

constexpr int kUpload = 0;
constexpr int kDownload = 1;
constexpr int kDelete = 3;
constexpr size_t kRightPositions = 4;

// What the checks need from the frame, read before the tables are locked.
struct Request {
  ReqHead head{};
  std::string data;  // the first data bytes, bounded by DataSize, the frame and the head size
};

const char* OperationName(int k) {
  switch (k) {
    case kUpload:
      return GBK("上传");
    case kDownload:
      return GBK("下载");
    case kDelete:
      return GBK("删除");
    default:
      return GBK("更名");
  }
}

std::string OperationText(int k) {
  return std::string(GBK("该操作员无此类文件的")) + OperationName(k) + GBK("权限!");
}

bool SameField(const char* a, const char* b, size_t width) { return strncmp(a, b, width) == 0; }

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Width of the GBK character at name[i]: 2 for a lead byte above 0x80 with a trail byte
// in 0x40-0x7E or 0x80-0xFE after it, else 1.
size_t CharWidth(std::string_view name, size_t i) {
  const auto lead = static_cast<uint8_t>(name[i]);
  if (lead > 0x80 && i + 1 < name.size()) {
    const auto trail = static_cast<uint8_t>(name[i + 1]);
    if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFE)) return 2;
  }
  return 1;
}

// Takes the request header of the viewed frame and reads its first data bytes from
// DesInBuf. False, with
// a log line, when the frame cannot hold a header. A DataSize that is no count or runs past
// the frame leaves the data empty (a file operation is then refused).
bool ReadRequest(ServicesContext& g, SessionRecord& s, const FrameView& view, Request* r) {
  FzxyBuf* in = s.DesInBuf.get();
  const int64_t size = in == nullptr ? 0 : view.buffer_size();
  const ReqHead* head = in != nullptr && view.has_head() ? view.request() : nullptr;
  if (head == nullptr) {
    GateLog(g.log, "Request right: a frame of %lld bytes holds no request header\r\n",
            static_cast<long long>(size));
    return false;
  }
  r->head = *head;
  const int64_t data_size =
      LocalDataSize(r->head, static_cast<size_t>(size - frame::kClientPrefix));
  if (data_size <= 0) return true;
  const int64_t want = std::min<int64_t>(data_size, static_cast<int64_t>(kFileOpHeadMax));
  r->data.resize(static_cast<size_t>(want));
  if (in->FzxyToMemcpy(r->data.data(), frame::kClientDataAt, want) != want) r->data.clear();
  return true;
}

bool OperatorServiceGranted(const RightTableSet& t, const char* user_code, const ReqHead& h) {
  int pos = kSearchStart;
  while (const UserRightRecord* r = NextRightOfUser(t.UserRightList, user_code, &pos)) {
    if (!SameField(r->ServiceDomain, h.ServiceDomain, kFieldLen16) &&
        !SameField(r->ServiceDomain, kAllDomains, kFieldLen16)) {
      continue;
    }
    if (SameField(r->ServiceName, kAllNames, kFieldLen16)) return true;
    if (!SameField(r->ServiceName, h.ServiceName, kFieldLen16)) continue;
    if (SameField(r->ServiceType, kAllTypes, kTypeLen)) return true;
    if (SameField(r->ServiceType, h.ServiceType, kTypeLen) && r->RightText[2] == '1') return true;
  }
  return false;
}

bool LeaderServiceGranted(const RightTableSet& t, const char* group_code, const ReqHead& h) {
  int pos = kSearchStart;
  while (const GroupRightRecord* r = NextByFirstCode(t.GroupRightList, group_code, &pos)) {
    if (!SameField(r->ServiceDomain, h.ServiceDomain, kFieldLen16)) continue;
    if (SameField(r->ServiceName, kAllNames, kFieldLen16)) return true;
    if (!SameField(r->ServiceName, h.ServiceName, kFieldLen16)) continue;
    if (!SameField(r->ServiceType, kAllTypes, kTypeLen) &&
        !SameField(r->ServiceType, h.ServiceType, kTypeLen)) {
      continue;
    }
    if (SameField(h.ServiceName, kFileListService, kFieldLen16) ||
        SameField(h.ServiceName, kBulletinService, kFieldLen16)) {
      return true;
    }
  }
  return false;
}

enum class Stage { kPass, kNoMailbox, kNoFile };

// One stage of the file check: the first FTP right of `code` whose mailbox, path pattern
// and rights all fit passes.
Stage FtpStage(const TypedList<FtpRightRecord>& list, const char* code, const FileOpName& name,
               const char* wanted) {
  const std::string file(Trimmed(name.file));
  bool mailbox_matched = false;
  int pos = kSearchStart;
  while (const FtpRightRecord* r = NextByFirstCode(list, code, &pos)) {
    const std::string_view mailbox = Trimmed(r->FileClass);
    if (mailbox != kAllMailboxes && mailbox != name.mailbox) continue;
    mailbox_matched = true;
    const std::string pattern(Trimmed(r->PathPattern));
    if (GlobMatch(pattern.c_str(), file.c_str()) != 0) continue;
    std::string reason;
    if (RightsCover(r->Rights, wanted, &reason) == 1) return Stage::kPass;
  }
  return mailbox_matched ? Stage::kNoFile : Stage::kNoMailbox;
}

std::string StageText(Stage stage, const FileOpName& name, int k) {
  if (stage == Stage::kNoMailbox) {
    return std::string(GBK("该操作员无信箱")) + name.mailbox + GBK("的文件操作权限!");
  }
  return std::string(GBK("该操作员无")) + name.mailbox + "\\" + ShortFileName(Trimmed(name.file)) +
         GBK("文件的") + OperationName(k) + GBK("权限!");
}

bool ExemptDownload(int k, const FileOpName& name) {
  const std::string_view file = name.file;
  if (k != kDownload || file.size() < 2) return false;
  const char first = static_cast<char>(toupper(static_cast<unsigned char>(file[0])));
  const char second = static_cast<char>(toupper(static_cast<unsigned char>(file[1])));
  return (first == 'T' && second == 'Z') || (first == 'L' && second == 'S');
}

// The file-right decision. REQUIRES: rightTableLock held (shared is enough); *text holds
// the preset reason and is replaced as the check narrows it down.
int FileDecision(const RightTableSet& t, const char* session_code, bool leader, const Request& r,
                 std::string* text) {
  ExtRightRecord key{};
  snprintf(key.ServiceDomain, sizeof key.ServiceDomain, "%s", r.head.ServiceDomain);
  snprintf(key.ServiceName, sizeof key.ServiceName, "%s", r.head.ServiceName);
  snprintf(key.ServiceType, sizeof key.ServiceType, "%s", r.head.ServiceType);
  int pos = kSearchStart;
  const ExtRightRecord* ext = FindExtRight(t.ExtRightList, &key, &pos);
  if (ext == nullptr) return 1;

  // A rename touches two names: the old one is given up, the new one made, and the
  // mailbox of each must be open to the operation.
  const auto* data = reinterpret_cast<const uint8_t*>(r.data.data());
  std::vector<FileOpName> names(1);
  if (ParseFileOpHead(data, r.data.size(), false, &names[0]) != 1) return 0;
  if (SameField(r.head.ServiceType, kRenameType, kTypeLen)) {
    names.emplace_back();
    if (ParseFileOpHead(data, r.data.size(), true, &names[1]) != 1) return 0;
  }

  const int k = ext->RightIndex - '0';
  if (k < 0 || k >= static_cast<int>(kRightPositions)) return 1;
  char wanted[kRightPositions + 1] = "0000";
  wanted[k] = '1';
  *text = OperationText(k);
  // Notices and lists ("TZ", "LS") may be downloaded by anyone, known user or not.
  if (ExemptDownload(k, names[0]) && names.size() == 1) return 1;

  const char* group_code = nullptr;
  if (leader) {
    const GroupRecord* group = FindGroup(t.GroupList, session_code);
    if (group == nullptr) return 0;
    group_code = group->GroupCode;
  } else {
    const UserRecord* user = FindUser(t.UserList, session_code);
    if (user == nullptr) return 0;
    group_code = user->GroupCode;
  }
  for (const FileOpName& name : names) {
    Stage stage = FtpStage(t.GroupFtpRightList, group_code, name, wanted);
    if (stage == Stage::kPass && !leader) {
      stage = FtpStage(t.UserFtpRightList, session_code, name, wanted);
    }
    if (stage != Stage::kPass) {
      *text = StageText(stage, name, k);
      return 0;
    }
  }
  return 1;
}

// The whole decision under one shared hold of the tables; the reply goes out after the
// lock is released.
int Decide(ServicesContext& g, SessionRecord& s, const Request& r, bool leader) {
  std::string text;
  int verdict = 0;
  {
    std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
    const RightTableSet& t = g.RightTableSet;
    const bool granted = leader ? LeaderServiceGranted(t, s.user_code, r.head)
                                : OperatorServiceGranted(t, s.user_code, r.head);
    if (!granted) {
      text = leader ? GBK(right_note::kLeaderNoBusiness) : GBK(right_note::kOperatorNoRight);
    } else if (g.GateConfig.ExtFtpRight != '1') {
      verdict = 1;
    } else {
      text = GBK(right_note::kNoFileRight);
      verdict = FileDecision(t, s.user_code, leader, r, &text);
    }
  }
  if (verdict == 0) SendLocalReply(g, s, kRefusalMsgType, r.head, retcode::kNoRight, text.c_str());
  return verdict;
}

int FileRight(ServicesContext& g, SessionRecord& s, const FrameView& view, bool leader,
              std::string* text) {
  if (text == nullptr) return 0;
  Request r;
  if (!ReadRequest(g, s, view, &r)) return 0;
  std::shared_lock<std::shared_mutex> lock(g.rightTableLock);
  return FileDecision(g.RightTableSet, s.user_code, leader, r, text);
}

}  // namespace

int CheckRequestRight(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  switch (s.kind.load()) {
    case kKindOperator:
      return CheckOperatorRight(g, s, view);
    case kKindGroupLeader:
      return CheckGroupLeaderRight(g, s, view);
    case kKindGateAdmin:
      return 1;
    default:
      return 0;
  }
}

int CheckOperatorRight(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  Request r;
  if (!ReadRequest(g, s, view, &r)) return 0;
  return Decide(g, s, r, false);
}

int CheckGroupLeaderRight(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  Request r;
  if (!ReadRequest(g, s, view, &r)) return 0;
  return Decide(g, s, r, true);
}

int CheckOperatorFileRight(ServicesContext& g, SessionRecord& s, const FrameView& view,
                           std::string* text) {
  return FileRight(g, s, view, false, text);
}

int CheckGroupFileRight(ServicesContext& g, SessionRecord& s, const FrameView& view,
                        std::string* text) {
  return FileRight(g, s, view, true, text);
}

int RightsCover(const char* held, const char* wanted, std::string* text) {
  if (text != nullptr) *text = GBK(right_note::kOperatorNoRight);
  const std::string_view h = held == nullptr ? "" : held;
  const std::string_view w = wanted == nullptr ? "" : wanted;
  if (h.size() < w.size()) return 0;
  for (size_t i = 0; i < w.size() && i < kRightPositions; ++i) {
    if (static_cast<signed char>(h[i]) < static_cast<signed char>(w[i])) {
      if (text != nullptr) *text = OperationText(static_cast<int>(i));
      return 0;
    }
  }
  return 1;
}

void TrimSpaces(char* text) {
  if (text == nullptr) return;
  const std::string_view kept = Trimmed(text);
  // An all-blank text trims to an empty view that may point nowhere.
  if (!kept.empty()) memmove(text, kept.data(), kept.size());
  text[kept.size()] = '\0';
}

std::string ShortFileName(std::string_view name) {
  constexpr size_t kWhole = 15;
  constexpr size_t kHead = 8;
  constexpr size_t kTail = 6;
  if (name.size() <= kWhole) return std::string(name);
  size_t head = 0;
  while (head < kHead) {
    const size_t width = CharWidth(name, head);
    if (head + width > kHead) break;
    head += width;
  }
  size_t tail = 0;
  while (name.size() - tail > kTail) tail += CharWidth(name, tail);
  return std::string(name.substr(0, head)) + "..." + std::string(name.substr(tail));
}

}  // namespace veld
