// The information services of operator management: "18" QryGateInfo (version and network
// type), "19" QryCertInfo (the gateway's certificate and device), "17" QryMailBox (the
// mailboxes of Data/mailbox.dat) and "02" QryServiceList (the service catalogue). They read
// settings and files only, never the permission tables.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/gate_log.h"
#include "config/gate_config.h"
#include "platform/paths.h"
#include "platform/profile_file.h"
#include "platform/text_encoding.h"
#include "qelt/cert_info.h"
#include "services/local_dispatch.h"
#include "services/operator_manager.h"
#include "services/operator_manager_parts.h"
#include "services/services_context.h"
#include "services/session_record.h"

namespace veld {
namespace {

// Entries of a list file beyond this many are not read (each key is a read of the file).
constexpr int kMaxListEntries = 1000;
// The name of the certificate file inside the default device's directory under the SSL directory.
constexpr char kCertFile[] = "signcert.der";
// LongIdentifier is '1' when the certificate's identification text has at least this many bytes.
constexpr size_t kIdentifierKind1 = 16;  // an identification text this long or longer

// The version of the administration package (registry WGXT0001).
std::string Version(ServicesContext& g) {
  char text[10] = "";
  // Passed in as the buffer capacity. If the registry read fails, the version "0.00.00" is
  // answered.
  uint32_t length = sizeof text;
  if (ReadRegString(g.registry, "WGXT0001", text, &length) != 1) return "0.00.00";
  return text;
}

char NetTypeDigit(const ServicesContext& g) {
  char digit[16];
  // "%1i" only sets a minimum width and only the first character is kept. For example, NetType 2
  // gives '2' and NetType 12 gives '1'.
  snprintf(digit, sizeof digit, "%1i", static_cast<int>(g.GateConfig.NetType));
  return digit[0];
}

int ListCount(const char* section, const char* key, const std::string& path) {
  // For example, Number=5000 reads 1000 entries, while a negative or missing Number reads none.
  return std::clamp(platform::GetProfileInt(section, key, 0, path), 0, kMaxListEntries);
}

}  // namespace

int QryGateInfo(ServicesContext& g, SessionRecord& s, const ReqHead& head) {
  GateInfoAnswer info{};
  // At most 8 characters of the version fit the field.
  snprintf(info.Version, sizeof info.Version, "%.8s", Version(g).c_str());
  info.NetType = NetTypeDigit(g);
  std::string data;
  AppendRecord(&data, info, kGateInfoAnswerOut, kGateInfoAnswerLen);
  SendDataReply(g, s, "E7", head, ReplyIds::kCopied, data);
  return 1;
}

int QryCertInfo(ServicesContext& g, SessionRecord& s, const ReqHead& head) {
  CertInfoAnswer answer{};
  FormatDate(g.clock, answer.Today);
  snprintf(answer.Version, sizeof answer.Version, "%.8s", Version(g).c_str());
  answer.NetType = NetTypeDigit(g);
  char ext_ftp_right[2] = "";
  uint32_t length = sizeof ext_ftp_right;
  // A missing registry value is answered as '0'.
  if (ReadRegString(g.registry, "ExtFtpRight", ext_ftp_right, &length) != 1) {
    snprintf(ext_ftp_right, sizeof ext_ftp_right, "0");
  }

  char device[41] = "";
  platform::GetProfileString("Default", "device", "", device, sizeof device,
                             g.szGatePath + platform::gate_files::kDeviceFile);
  // Without a default device the session ends: the refusal is sent and 0 is returned.
  if (device[0] == '\0') {
    SendAnswer(g, s, head, Refusal(retcode::kDevice, GBK(operator_note::kNoDevice)));
    return 0;
  }
  qelt::CertInfo cert;
  const std::string path = g.szGatePath + platform::gate_files::kSslDir + device + "/" + kCertFile;
  // An unreadable certificate is logged with its path, refused, and also ends the session.
  if (qelt::QELT_GetCertInfo(path, 0, &cert) != 1) {
    GateLog(g.log, "QryCertInfo: cannot read the certificate %s\r\n", path.c_str());
    SendAnswer(g, s, head, Refusal(retcode::kDevice, GBK(operator_note::kNoCertInfo)));
    return 0;
  }
  const auto valid_to = static_cast<time_t>(cert.valid_to);
  struct tm end {};
  localtime_r(&valid_to, &end);
  char end_date[32];
  // struct tm counts years from 1900 and months from 0, hence the additions; the result is eight
  // digits, year then month then day.
  snprintf(end_date, sizeof end_date, "%04d%02d%02d", end.tm_year + 1900, end.tm_mon + 1,
           end.tm_mday);
  snprintf(answer.CertEndDate, sizeof answer.CertEndDate, "%.8s", end_date);
  snprintf(answer.Device, sizeof answer.Device, "%.20s", device);
  // Compares strlen, so the text is read up to its first NUL.
  answer.LongIdentifier = strlen(cert.id_text) >= kIdentifierKind1 ? '1' : '0';
  answer.ExtFtpRight = ext_ftp_right[0];

  std::string data;
  AppendRecord(&data, answer, kCertInfoAnswerOut, kCertInfoAnswerLen);
  SendDataReply(g, s, "E7", head, ReplyIds::kCopied, data);
  return 1;
}

int QryMailBox(ServicesContext& g, SessionRecord& s, const ReqHead& head) {
  const std::string path = g.szGatePath + platform::gate_files::kMailboxFile;
  const int count = ListCount("MailBox", "Number", path);
  std::string data;
  // Keys run from "1" to count, and each mailbox takes exactly 8 bytes, so the data is count × 8
  // bytes.
  for (int i = 1; i <= count; ++i) {
    char key[16];
    snprintf(key, sizeof key, "%i", i);
    // A shorter name is followed by NUL bytes in its 8.
    char mailbox[9] = {};
    // A missing key gives eight spaces; a name longer than 8 is cut to 8 by the buffer size.
    platform::GetProfileString("MailBox", key, "        ", mailbox, sizeof mailbox, path);
    data.append(mailbox, 8);
  }
  SendDataReply(g, s, "E7", head, ReplyIds::kCopied, data);
  return 1;
}

int QryServiceList(ServicesContext& g, SessionRecord& s, const ReqHead& head) {
  const std::string path = g.szGatePath + kServiceCatalogFile;
  const int count = ListCount("Services", "Number", path);
  std::string data;
  for (int i = 1; i <= count; ++i) {
    char section[32];
    // Sections are numbered from Service_1 to match the Number key.
    snprintf(section, sizeof section, "Service_%d", i);
    ServiceCatalogRecord entry{};
    platform::GetProfileString(section, "Domain", "", entry.ServiceDomain,
                               sizeof entry.ServiceDomain, path);
    platform::GetProfileString(section, "Name", "", entry.ServiceName, sizeof entry.ServiceName,
                               path);
    platform::GetProfileString(section, "Type", "", entry.ServiceType, sizeof entry.ServiceType,
                               path);
    // A long description is cut at a character boundary.
    char description[256] = "";
    platform::GetProfileString(section, "Description", "", description, sizeof description, path);
    // GbkPrefixLength gives the byte count to keep, so that a double-byte character is not split
    // at the field's width minus its terminator.
    snprintf(entry.Description, sizeof entry.Description, "%.*s",
             static_cast<int>(platform::GbkPrefixLength(description, sizeof entry.Description - 1)),
             description);
    char flag[2] = "";
    platform::GetProfileString(section, "Flag", "", flag, sizeof flag, path);
    // A missing or empty Flag is sent as a space.
    entry.Flag = flag[0] != '\0' ? flag[0] : ' ';
    AppendRecord(&data, entry, kServiceCatalogRecordOut, kServiceCatalogRecordLen);
  }
  SendDataReply(g, s, "E7", head, ReplyIds::kCopied, data);
  return 1;
}

}  // namespace veld
