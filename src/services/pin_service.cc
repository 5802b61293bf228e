#include "services/pin_service.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/gate_log.h"
#include "config/file_switch.h"
#include "config/gate_pin.h"
#include "config/permission_tables.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/profile_file.h"
#include "platform/text_encoding.h"
#include "qelt/constants.h"
#include "qelt/password.h"
#include "services/local_dispatch.h"
#include "services/services_context.h"
#include "services/session_record.h"
#include "wire/frame_layout.h"
#include "wire/frame_view.h"
#include "wire/fzxy_buf.h"
#include "wire/record_codec.h"
#include "wire/service_records.h"

namespace veld {
namespace {

constexpr char kNoDevice[] = "从配置文件读取默认加密设备错误!";
constexpr char kNoKeyKind[] = "从配置文件读取私钥存储类型错误!";
constexpr char kOldPinWrong[] = "旧PIN错误!";
constexpr char kEncryptFailed[] = "加密密钥文件失败!";
constexpr char kWriteFailed[] = "写密钥文件失败!";
constexpr char kKeyDecryptFailed[] = "解密私钥文件失败!";
constexpr char kTableSaveFailed[] = "保存权限表失败!";
constexpr char kCancelledNote[] = "此交易已经取消!";
constexpr char kNoServiceTypeNote[] = "ServiceType未定义!";

constexpr size_t kPinLen = 8;
// Room for a sealed PIN file: 16 bytes of header and the text padded to two blocks.
constexpr uint32_t kSealedPinRoom = 64;

// The table files in the order the savers run.
constexpr TableId kTables[] = {kUserTableId,       kUserRightTableId,    kGroupTableId,
                               kGroupRightTableId, kUserFtpRightTableId, kGroupFtpRightTableId};

// An 8-byte PIN field as start-up reads a start parameter: up to its first NUL, padded
// with spaces. A PIN that could never be typed at start would lock the gateway out.
void AsStartParameter(const char* field, char (&pin)[9]) {
  const size_t n = strnlen(field, kPinLen);
  memset(pin, ' ', kPinLen);
  memcpy(pin, field, n);
  pin[kPinLen] = '\0';
}

// A GatePath-relative name of a file below GatePath.
std::string BelowGate(const ServicesContext& g, const std::string& path) {
  return path.substr(g.szGatePath.size());
}

// Reads the key file (at most kKeyFileMax bytes) and re-encrypts it from `old_pin` to
// `new_pin` into *sealed. Returns 1; 0 when the file cannot be opened (a key file that is
// not there is left alone); -1 with the failure's answer in *failed.
int ResealKey(ServicesContext& g, const std::string& path, std::string_view old_pin,
              std::string_view new_pin, std::string* sealed, PinAnswer* failed) {
  std::string bytes(kKeyFileMax, '\0');
  {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), &fclose);
    if (file == nullptr) return 0;
    // The gateway reads no more than kKeyFileMax bytes of a key file; neither does this.
    bytes.resize(fread(bytes.data(), 1, bytes.size(), file.get()));
  }
  std::vector<unsigned char> key(kKeyFileMax);
  uint32_t key_len = static_cast<uint32_t>(key.size());
  if (qelt::QELT_PasswordDecrypt(old_pin, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                 key.data(), &key_len) != qelt::kQeltOk) {
    GateLog(g.log, "ModifyPin: cannot decrypt the key file %s\r\n", path.c_str());
    OPENSSL_cleanse(key.data(), key.size());
    *failed = {retcode::kConfig, GBK(kKeyDecryptFailed)};
    return -1;
  }
  sealed->assign(kKeyFileMax, '\0');
  uint32_t sealed_len = kKeyFileMax;
  const int result =
      qelt::QELT_PasswordEncrypt(new_pin, key.data(), key_len, sealed->data(), &sealed_len);
  OPENSSL_cleanse(key.data(), key.size());
  if (result != qelt::kQeltOk) {
    GateLog(g.log, "ModifyPin: cannot encrypt the key file %s\r\n", path.c_str());
    sealed->clear();
    *failed = {retcode::kKeyEncrypt, GBK(kEncryptFailed)};
    return -1;
  }
  sealed->resize(sealed_len);
  return 1;
}

// Everything of ChangePin from the old-PIN check on. REQUIRES: rightTableLock exclusive.
PinAnswer ChangeUnderLock(ServicesContext& g, const std::string& device, int key_in_file,
                          const char (&old_pin)[9], const char (&new_pin)[9],
                          const std::function<void(int)>& after_step) {
  if (memcmp(old_pin, g.szGatePin, kPinLen) != 0) return {retcode::kOldPin, GBK(kOldPinWrong)};
  const std::string_view present = PinText(g.szGatePin);
  const std::string_view next = PinText(new_pin);

  std::vector<SwitchedFile> files;
  // The PIN file first, then the key file: their failures answer E018/E019.
  std::string sealed(kSealedPinRoom, '\0');
  uint32_t sealed_len = kSealedPinRoom;
  if (qelt::QELT_PasswordEncrypt(next, kPinFileText, sizeof kPinFileText - 1, sealed.data(),
                                 &sealed_len) != qelt::kQeltOk) {
    return {retcode::kKeyEncrypt, GBK(kEncryptFailed)};
  }
  sealed.resize(sealed_len);
  files.push_back({BelowGate(g, PinFilePath(g.szGatePath)), sealed, true});
  // A key the device holds, or a key file that cannot be opened, is left alone.
  if (key_in_file != 0) {
    const std::string key_path = DeviceFilePath(g.szGatePath, device, kKeyFileName);
    std::string key;
    PinAnswer failed{};
    const int resealed = ResealKey(g, key_path, present, next, &key, &failed);
    if (resealed < 0) return failed;
    if (resealed > 0) files.push_back({BelowGate(g, key_path), key, true});
  }
  const size_t first_table = files.size();

  RightTableSet& set = g.RightTableSet;
  int records[kEncryptedTableCount] = {};
  for (TableId id : kTables) {
    std::string image;
    records[id] = EncryptTableImage(set, id, new_pin, &image);
    if (records[id] < 0) {
      GateLog(g.log, "ModifyPin: table %d cannot be put under the new PIN\r\n", id);
      return {retcode::kConfig, GBK(kTableSaveFailed)};
    }
    // A table that has no file and no record stays without a file.
    const std::string path = TablePath(set, id);
    if (records[id] == 0 && !platform::FileExists(path)) continue;
    files.push_back({BelowGate(g, path), image, false});
  }

  SwitchFailure failure;
  const SwitchResult result = SwitchFiles(g.szGatePath, files, &failure, after_step);
  if (result != SwitchResult::kSwitched) {
    GateLog(g.log, "ModifyPin: the files were not switched: %s\r\n", failure.error.c_str());
    if (result == SwitchResult::kStuck) {
      // Start-up puts the previous files back; a table saved before then would be lost.
      GateLog(g.log, "ModifyPin: tables are not saved until the gateway restarts\r\n");
      for (TableLoad& state : set.load) state = TableLoad::kIncomplete;
    }
    if (failure.file < first_table) return {retcode::kKeyWrite, GBK(kWriteFailed)};
    return {retcode::kConfig, GBK(kTableSaveFailed)};
  }
  if (!failure.error.empty()) GateLog(g.log, "ModifyPin: %s\r\n", failure.error.c_str());
  memcpy(g.szGatePin, new_pin, kPinLen);
  for (TableId id : kTables) TableFileReplaced(set, id, records[id]);
  return {retcode::kOk, ""};
}

}  // namespace

PinAnswer ChangePin(ServicesContext& g, const char (&old_pin)[9], const char (&new_pin)[9],
                    const std::function<void(int)>& after_step) {
  const std::string conf = DeviceConfPath(g.szGatePath);
  char device[41] = "";
  platform::GetProfileString("Default", "device", "", device, sizeof device, conf);
  if (device[0] == '\0') return {retcode::kConfig, GBK(kNoDevice)};
  char key_kind[2] = "";
  platform::GetProfileString(device, "PriKeyFromFile", "", key_kind, sizeof key_kind, conf);
  if (key_kind[0] == '\0') return {retcode::kConfig, GBK(kNoKeyKind)};

  std::unique_lock<std::shared_mutex> lock(g.rightTableLock);
  return ChangeUnderLock(g, device, atoi(key_kind), old_pin, new_pin, after_step);
}

int ModifyPin(ServicesContext& g, SessionRecord& s, const ReqHead& head, const char* old_pin,
              const char* new_pin) {
  char old_text[9];
  char new_text[9];
  AsStartParameter(old_pin, old_text);
  AsStartParameter(new_pin, new_text);
  const PinAnswer answer = ChangePin(g, old_text, new_text);
  OPENSSL_cleanse(old_text, sizeof old_text);
  OPENSSL_cleanse(new_text, sizeof new_text);
  if (memcmp(answer.code, retcode::kOk, 4) == 0) GateLog(g.log, "The gateway PIN was changed\r\n");
  SendLocalReply(g, s, "E7", head, answer.code, answer.note);
  return 1;
}

int DoPinService(ServicesContext& g, SessionRecord& s, const FrameView& view) {
  const ReqHead* request = view.has_head() ? view.request() : nullptr;
  if (request == nullptr) return 1;
  const ReqHead& head = *request;
  uint8_t data[kPinChangeBodyLen];
  PinChangeBody body{};
  const int64_t payload = view.buffer_size() - frame::kClientPrefix;
  const auto len = static_cast<int64_t>(kPinChangeBodyLen);
  if (payload < 0 || LocalDataSize(head, static_cast<size_t>(payload)) != len ||
      s.DesInBuf->GetSize() < frame::kClientDataAt + len ||
      s.DesInBuf->FzxyToMemcpy(data, frame::kClientDataAt, len) != len ||
      DecodeRecord(data, sizeof data, kPinChangeBodyIn, &body) != 1) {
    SendLocalReply(g, s, "E7", head, retcode::kBadData, GBK(note::kBadDataSize));
    return 1;
  }
  OPENSSL_cleanse(data, sizeof data);
  if (memcmp(head.ServiceType, "00", 2) == 0) {
    ModifyPin(g, s, head, body.OldPin, body.NewPin);
  } else if (memcmp(head.ServiceType, "01", 2) == 0) {
    SendLocalReply(g, s, "E7", head, retcode::kCancelled, GBK(kCancelledNote));
  } else {
    SendLocalReply(g, s, "E7", head, retcode::kNoServiceType, GBK(kNoServiceTypeNote));
  }
  OPENSSL_cleanse(&body, sizeof body);
  return 1;
}

}  // namespace veld
