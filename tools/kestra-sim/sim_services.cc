// Business requests of a connection: routing to registered services and back, the echo
// service, the file service and the business-hall management requests.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kestra-sim/sim_connection.h"
#include "kestra-sim/sim_paths.h"
#include "platform/text_encoding.h"
#include "wire/hall_records.h"
#include "wire/record_codec.h"
#include "wire/service_records.h"

namespace veld::sim {
namespace {

// 2u << 20 is 2,097,152 bytes, the largest download chunk sent in one reply.
constexpr uint32_t kMaxChunk = 2u << 20;

// Echoes the request's identifiers and service triple into an answer head, so a reply matches its
// request on TransId and ClientTransId.
AnsHead AnswerFor(const ReqHead& r, const std::string& retcode, const std::string& note) {
  AnsHead a{};
  SetField(a.TransId, r.TransId);
  SetField(a.ClientTransId, r.ClientTransId);
  SetField(a.ServiceDomain, r.ServiceDomain);
  SetField(a.ServiceName, r.ServiceName);
  SetField(a.ServiceType, r.ServiceType);
  SetField(a.RetCode, retcode);
  SetField(a.Note, note);
  return a;
}

// The business-hall requests, by field 7 of the body.
constexpr char kHallQuery = '0';
constexpr char kHallAddRight = '1';
constexpr char kHallDelRight = '2';
constexpr char kHallModifyPassword = '3';
constexpr char kHallDelUser = '5';

// What a body asks for: field 7 when it names a request; otherwise (a body whose field 7 is
// unset) a password digest alone changes the password, a service domain alone withdraws
// that right, and a body with neither deletes the account.
char HallOperation(const YYTManageBody& body, const std::string& digest,
                   const std::string& domain) {
  // A value outside the known requests is passed through, and HandleHall answers it with "0009".
  switch (body.Field7) {
    case kHallQuery:
    case kHallAddRight:
    case kHallDelRight:
    case kHallModifyPassword:
    case kHallDelUser:
      return body.Field7;
    // Example: Field7 blank with an empty digest and domain "KESTRA" gives kHallDelRight; with the
    // domain also empty it gives kHallDelUser.
    case 0:
    case ' ':
      if (!digest.empty()) return kHallModifyPassword;
      return domain.empty() ? kHallDelUser : kHallDelRight;
    default:
      return body.Field7;
  }
}

const char* HallOperationName(char op) {
  switch (op) {
    case kHallQuery:
      return "QryYYTRight";
    case kHallAddRight:
      return "AddYYTRight";
    case kHallDelRight:
      return "DelYYTRight";
    case kHallModifyPassword:
      return "ModifyYYTUsrPwd";
    case kHallDelUser:
      return "DelYYTUsr";
    default:
      return "unknown";
  }
}

}  // namespace

// Returning false ends the connection. That happens only when the message cannot be split; every
// other outcome, refusals included, is answered and then depends on Reply.
bool Connection::HandleRequest(const Bytes& msg) {
  SplitMsg m;
  std::string error;
  const char* kind = tls_ ? "tls" : "ftp";
  if (!SplitMessage(msg, false, &m, &error)) {
    core_.log.Line("%s %s: bad request, connection ended: %s", kind, peer_.c_str(), error.c_str());
    return false;
  }
  const std::string domain = Trimmed(m.req.ServiceDomain);
  const std::string name = Trimmed(m.req.ServiceName);
  const std::string type = Trimmed(m.req.ServiceType);
  core_.log.Line("%s %s: request %s trans=%s service=%s/%s/%s user=%s operator=%s data=%u sig=%c",
                 kind, peer_.c_str(), m.type.c_str(), Trimmed(m.req.TransId).c_str(),
                 domain.c_str(), name.c_str(), type.c_str(), Trimmed(m.req.UserId).c_str(),
                 Trimmed(m.req.OperatorId).c_str(), m.data_size, m.sig_flag);
  bool sign = false;
  // Signatures are checked only on TLS connections. On an FTP connection the signature is ignored,
  // and sign stays false, so the reply goes out unsigned.
  if (m.has_signature && tls_) {
    const int good = CheckSignature(msg, m);
    core_.log.Line("tls %s: signature %s", peer_.c_str(), good == 1 ? "good" : "BAD");
    if (good != 1) {
      // A failed check is answered unsigned with E111, and the request goes no further.
      AnsHead a = AnswerFor(m.req, "E111", "signature check failed");
      return Reply(BuildReply(ReplyTypeOf(m.type), a, nullptr, 0, false), false);
    }
    sign = true;
  }
  // Dispatch order: the business-hall manager, then any FTP_ service, then a registered service,
  // then the built-in echo.
  if (m.type == "40" && domain == "KESTRA" && name == "VELD_MANAGER") {
    return HandleHall(msg, m, sign);
  }
  if (m.type == "40" && name.rfind("FTP_", 0) == 0) return HandleFile(msg, m, sign);

  // A registered service takes the request; its reply comes back through
  // HandleServiceReply.
  std::shared_ptr<Connection> service;
  {
    std::lock_guard<std::mutex> hold(core_.services_lock);
    auto it = core_.services.find(ServiceKey(domain, name));
    if (it != core_.services.end()) service = it->second.lock();
    // A service never routes to itself. The waiting entry is recorded under the same lock as the
    // lookup and before the forward is posted, so the service's reply always finds it.
    if (service && service.get() != this) {
      core_.routed[service.get()].push_back(
          RoutedRequest{weak_from_this(), Trimmed(m.req.TransId)});
    }
  }
  if (service && service.get() != this) {
    // Only the head and data are copied. In place of the original signature, kSigLen zero bytes
    // are appended, and the flag passed to Post says whether the message was signed.
    Bytes forward(msg.begin(), msg.begin() + static_cast<long>(kMsgHeadLen + m.data_size));
    if (m.has_signature) forward.resize(forward.size() + kSigLen, 0);
    core_.log.Line("%s %s: request routed to service %s/%s", kind, peer_.c_str(), domain.c_str(),
                   name.c_str());
    service->Post(std::move(forward), m.has_signature);
    return true;
  }
  // Built-in echo service.
  AnsHead a = AnswerFor(m.req, "0000", "echo");
  // The echo returns the request's own data, signed only when the request's signature was
  // verified.
  return Reply(BuildReply(ReplyTypeOf(m.type), a, msg.data() + kMsgHeadLen, m.data_size, sign),
               sign);
}

bool Connection::HandleServiceReply(const Bytes& msg) {
  SplitMsg m;
  std::string error;
  // true selects the reply layout, so m.ans holds the answer head.
  if (!SplitMessage(msg, true, &m, &error)) {
    core_.log.Line("tls %s: bad reply, connection ended: %s", peer_.c_str(), error.c_str());
    return false;
  }
  const std::string trans = Trimmed(m.ans.TransId);
  core_.log.Line("tls %s: service reply %s trans=%s retcode=%s data=%u sig=%c", peer_.c_str(),
                 m.type.c_str(), trans.c_str(), Trimmed(m.ans.RetCode).c_str(), m.data_size,
                 m.sig_flag);
  std::shared_ptr<Connection> origin;
  {
    std::lock_guard<std::mutex> hold(core_.services_lock);
    auto it = core_.routed.find(this);
    if (it != core_.routed.end() && !it->second.empty()) {
      auto& waiting = it->second;
      // The entry whose TransId matches is taken; when none matches, the oldest waiting entry is
      // answered instead. The entry is removed even when its origin connection has already gone.
      auto pick = waiting.begin();
      for (auto w = waiting.begin(); w != waiting.end(); ++w) {
        if (w->trans_id == trans) {
          pick = w;
          break;
        }
      }
      origin = pick->origin.lock();
      waiting.erase(pick);
    }
  }
  if (!origin) {
    core_.log.Line("tls %s: reply with no request waiting for it, dropped", peer_.c_str());
    // A reply without a waiting origin is logged and dropped, and the service connection stays
    // open.
    return true;
  }
  Bytes back(msg.begin(), msg.begin() + static_cast<long>(kMsgHeadLen + m.data_size));
  if (m.has_signature) {
    const int good = CheckSignature(msg, m);
    core_.log.Line("tls %s: signature %s", peer_.c_str(), good == 1 ? "good" : "BAD");
    if (good != 1) {
      // The origin gets the service's own answer head with E111, without the service's data and
      // unsigned.
      AnsHead a = m.ans;
      SetField(a.RetCode, "E111");
      SetField(a.Note, "service reply signature check failed");
      origin->Post(BuildReply(m.type, a, nullptr, 0, false), false);
      return true;
    }
    back.resize(back.size() + kSigLen, 0);
  }
  origin->Post(std::move(back), m.has_signature);
  return true;
}

// The body is a FileReq head followed by NameLength bytes of UTF-16LE name and PathLength bytes of
// path. The reply echoes the head, updated by type, and both names. Type "04" adds the file bytes
// read, while "01" writes the data after the names.
bool Connection::HandleFile(const Bytes& msg, const SplitMsg& m, bool sign) {
  const char* kind = tls_ ? "tls" : "ftp";
  const std::string type = Trimmed(m.req.ServiceType);
  FileReq fr{};
  const uint8_t* data = msg.data() + kMsgHeadLen;
  auto refuse = [&](const char* code, const std::string& note) {
    core_.log.Line("%s %s: file request refused: %s", kind, peer_.c_str(), note.c_str());
    AnsHead a = AnswerFor(m.req, code, note);
    return Reply(BuildReply(ReplyTypeOf(m.type), a, nullptr, 0, sign), sign);
  };
  if (m.data_size < kFileReqLen) return refuse("E001", "file request without its head");
  DecodeRecord(data, kFileReqLen, kFileReqIn, &fr);
  // Read as unsigned bytes, so each length is 0 to 255 whatever the field's sign.
  const size_t name_len = static_cast<unsigned char>(fr.NameLength);
  const size_t path_len = static_cast<unsigned char>(fr.PathLength);
  // Example: a 3-byte head with name_len 10 and path_len 4 needs data_size of at least 17;
  // otherwise E001.
  if (kFileReqLen + name_len + path_len > m.data_size) {
    return refuse("E001", "file names longer than the request");
  }
  const std::string wide(reinterpret_cast<const char*>(data + kFileReqLen), name_len);
  const std::string name = platform::Utf16LeToGbk(wide);
  const std::string path = ServedPath(core_.config.files_dir, name);
  // An empty name, an absolute one or one with a ".." part is refused with E002 before any file is
  // opened.
  if (path.empty()) return refuse("E002", "file name not allowed");
  const auto offset = static_cast<uint32_t>(fr.Offset);
  const size_t names_end = kFileReqLen + name_len + path_len;
  Bytes out(data, data + names_end);  // the head and names, echoed
  uint32_t count = 0;
  if (type == "04") {
    // The requested chunk is capped at kMaxChunk. A negative ChunkSize becomes a large unsigned
    // value and so also gets the cap.
    const uint32_t want = std::min(static_cast<uint32_t>(fr.ChunkSize), kMaxChunk);
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse("E404", "file not found: " + name);
    in.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(in.tellg());
    // Example: a 100-byte file, offset 90 and want 4096 give count 10. An offset at or past the
    // end sends no data and count 0.
    if (offset < size) {
      count = static_cast<uint32_t>(std::min<uint64_t>(want, size - offset));
      out.resize(names_end + count);
      in.seekg(offset);
      in.read(reinterpret_cast<char*>(out.data() + names_end), count);
      if (static_cast<uint32_t>(in.gcount()) != count) return refuse("E500", "read failed");
    }
    core_.log.Line("%s %s: download %s offset=%u bytes=%u", kind, peer_.c_str(), name.c_str(),
                   offset, count);
  } else if (type == "01") {
    // Everything after the names is the chunk to store.
    count = static_cast<uint32_t>(m.data_size - names_end);
    // files_lock keeps uploads from different connections from interleaving their writes.
    std::lock_guard<std::mutex> hold(core_.files_lock);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // A non-zero offset opens the existing file without truncating it, so earlier chunks survive.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out |
                             (offset == 0 ? std::ios::trunc : std::ios::openmode{}));
    // The in|out open fails for a missing file. Only a first chunk at offset 0 may create it, so a
    // later chunk for a missing file gets E500.
    if (!f && offset == 0) f.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!f) return refuse("E500", "cannot store " + name);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(data + names_end), count);
    if (!f.flush()) return refuse("E500", "cannot store " + name);
    core_.log.Line("%s %s: upload %s offset=%u bytes=%u", kind, peer_.c_str(), name.c_str(), offset,
                   count);
  } else {
    return refuse("E003", "file service type " + type + " not served");
  }
  // The echoed head reports the bytes actually moved. It is re-encoded over the first kFileReqLen
  // bytes of out.
  FileReq echo = fr;
  echo.ChunkSize = static_cast<int32_t>(count);
  EncodeRecord(echo, kFileReqOut, out.data(), kFileReqLen);
  AnsHead a = AnswerFor(m.req, "0000", "");
  return Reply(BuildReply(ReplyTypeOf(m.type), a, out.data(), out.size(), sign), sign);
}

// Every answer is type "41" with RetCode "0000" in the head. The outcome travels in the WSYYT_REP
// items: one per right for a query, and exactly one for every other request.
bool Connection::HandleHall(const Bytes& msg, const SplitMsg& m, bool sign) {
  if (m.data_size < kYYTManageBodyLen) {
    AnsHead a = AnswerFor(m.req, "E001", "management body too short");
    return Reply(BuildReply("41", a, nullptr, 0, sign), sign);
  }
  YYTManageBody body{};
  DecodeRecord(msg.data() + kMsgHeadLen, kYYTManageBodyLen, kYYTManageBodyIn, &body);
  const std::string account = Trimmed(body.OperatorCode);
  const std::string digest = Trimmed(body.PasswordDigest);
  const std::string domain = Trimmed(body.ServiceDomain);
  const std::string name = Trimmed(body.ServiceName);
  const std::string type = Trimmed(body.ServiceType);
  std::vector<WSYYT_REP> items;
  // A null right leaves the item's right fields blank.
  auto item = [&](const HallRight* r, const char* code, const std::string& text) {
    WSYYT_REP rep{};
    SetField(rep.Field1, Trimmed(body.GateUser));
    SetField(rep.Field2, account);
    rep.Field3 = '1';
    rep.RightKind = r ? r->kind : ' ';
    SetField(rep.ServiceDomain, r ? r->domain : "");
    SetField(rep.ServiceName, r ? r->name : "");
    SetField(rep.ServiceType, r ? r->type : "");
    SetField(rep.ResultCode, code);
    SetField(rep.Message, text);
    items.push_back(rep);
  };
  const char op = HallOperation(body, digest, domain);
  // A non-zero hall_refuse answers every request with that code and changes no hall state.
  const int refuse = core_.config.behaviour.hall_refuse;
  if (refuse != 0) {
    // Refused by the switch: nothing changes.
    char code[8];
    // Example: hall_refuse 12 becomes "0012".
    std::snprintf(code, sizeof code, "%04d", refuse);
    item(nullptr, code, "refused by the simulator");
  } else {
    // hall_lock covers the lookup and every change, so acc stays valid through the switch.
    std::lock_guard<std::mutex> hold(core_.hall_lock);
    auto acc = core_.hall_rights.find(account);
    const bool known = acc != core_.hall_rights.end();
    const auto same_right = [&](const HallRight& r) {
      // A request that names no kind withdraws the right of any kind.
      const bool any_kind = body.RightKind == 0 || body.RightKind == ' ';
      return r.domain == domain && r.name == name && r.type == type &&
             (any_kind || r.kind == body.RightKind);
    };
    switch (op) {
      case kHallQuery:
        if (known) {
          // An unknown account, or one with no rights, yields zero items.
          for (const HallRight& r : acc->second) item(&r, "0000", "");
        }
        break;
      case kHallAddRight: {
        HallRight r{domain, name, type, body.RightKind};
        auto& rights = core_.hall_rights[account];
        // An identical right is not added twice, yet the reply still says "right added". A
        // non-empty digest also sets the account's password.
        if (std::none_of(rights.begin(), rights.end(), same_right)) rights.push_back(r);
        // Adding a right creates the account when it is unknown, through operator[].
        if (!digest.empty()) core_.hall_passwords[account] = digest;
        item(&r, "0000", "right added");
        break;
      }
      // An operator without a business-hall account has nothing to change or delete here:
      // the gateway's own change goes on.
      case kHallModifyPassword:
        // Only a known account gets a password; for an unknown one the reply is still "0000".
        if (known) core_.hall_passwords[account] = digest;
        item(nullptr, "0000", known ? "password changed" : "no business-hall account");
        break;
      case kHallDelRight: {
        size_t removed = 0;
        if (known) {
          auto& rights = acc->second;
          // The count removed is the size before minus the size after, so several rights of
          // different kinds can go at once when the request names no kind.
          removed = rights.size();
          std::erase_if(rights, same_right);
          removed -= rights.size();
        }
        item(nullptr, removed > 0 ? "0000" : "0002",
             removed > 0 ? "right removed" : "no such right");
        break;
      }
      case kHallDelUser:
        if (known) {
          // Both the rights and the password of the account are removed.
          core_.hall_rights.erase(acc);
          core_.hall_passwords.erase(account);
        }
        item(nullptr, "0000", known ? "account removed" : "no business-hall account");
        break;
      default:
        item(nullptr, "0009", "unknown request");
        break;
    }
  }
  core_.log.Line("%s %s: business hall %s account=%s service=%s/%s/%s items=%zu%s",
                 tls_ ? "tls" : "ftp", peer_.c_str(), HallOperationName(op), account.c_str(),
                 domain.c_str(), name.c_str(), type.c_str(), items.size(),
                 refuse != 0 ? " (refused)" : "");
  // The items are packed back to back, kWsyytRepLen bytes each, in the order they were added.
  Bytes data(items.size() * kWsyytRepLen);
  for (size_t i = 0; i < items.size(); ++i) {
    EncodeRecord(items[i], kWSYYT_REPOut, data.data() + i * kWsyytRepLen, kWsyytRepLen);
  }
  AnsHead a = AnswerFor(m.req, "0000", "");
  return Reply(BuildReply("41", a, data.data(), data.size(), sign), sign);
}

}  // namespace veld::sim
