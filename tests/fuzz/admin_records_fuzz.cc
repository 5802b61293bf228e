// fuzz-deps: veldclient
// Feeds arbitrary bytes to the client's readers of the administration answers, as the data
// of a reply: users (123-byte records), groups (130), user rights (54), group rights (43),
// file-transfer rights (70), services (95), mailboxes (8), the gateway information (9) and
// the certificate information (47).
// Properties: a reader accepts exactly the data that is a whole number of its records (the
// information readers: exactly their length) and gives one line per record; every text it
// gives is valid UTF-8 without trailing spaces or NULs (one-character fields too, a blank
// one empty); and a record of printable ASCII reads back as it stands:
// writing its line into a request record again gives the record's bytes (the password
// digest, which a reply never shows, aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veldclient/admin_records.h"
#include "wire/record_codec.h"
#include "wire/service_records.h"
#include "wire/table_records.h"

namespace {

namespace client = veld::client;

void Check(bool holds) {
  if (!holds) abort();
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A text field as a reader gives it.
void CheckText(const std::string& text) {
  Check(ValidUtf8(text) && text.find('\0') == std::string::npos &&
        (text.empty() || text.back() != ' '));
}
// A one-character field as a reader gives it: a blank one is empty.
void CheckRaw(const std::string& raw) {
  Check(ValidUtf8(raw) && raw.find('\0') == std::string::npos && raw != " ");
}

bool PrintableAscii(std::string_view bytes) {
  for (const char c : bytes) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Writes `text` (read from a field of that width) back into `field`.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::string error;
  Check(client::PutText(field, text, "field", &error));
}
void PutRaw(char* field, const std::string& raw) {
  std::string error;
  Check(client::PutChar(field, raw, "field", &error));
}

template <class Record>
std::string Wire(const Record& record, const veld::FieldDesc* out, size_t len) {
  std::string wire(len, ' ');
  Check(veld::EncodeRecord(record, out, wire.data(), len) == 1);
  return wire;
}

// Runs `parse` over `data` with records of `len` bytes and checks the count; each line
// goes to `check` with the bytes of its record.
template <class Line, class Parse, class CheckLine>
void Records(std::string_view data, size_t len, Parse parse, CheckLine check) {
  std::vector<Line> lines;
  std::string error;
  const bool ok = parse(data, &lines, &error);
  Check(ok == (data.size() % len == 0));
  if (!ok) {
    Check(!error.empty());
    return;
  }
  Check(lines.size() == data.size() / len);
  for (size_t i = 0; i < lines.size(); ++i) check(lines[i], data.substr(i * len, len));
}

// `bytes` with `len` bytes from `at` turned into spaces.
std::string Blanked(std::string_view bytes, size_t at, size_t len) {
  std::string out(bytes);
  out.replace(at, len, len, ' ');
  return out;
}

void Users(std::string_view data) {
  Records<client::UserLine>(
      data, veld::kUserTableLen, client::ParseUsers,
      [](const client::UserLine& l, std::string_view record) {
        for (const std::string* t :
             {&l.name, &l.group, &l.user, &l.field4, &l.field6, &l.field7, &l.field8}) {
          CheckText(*t);
        }
        CheckRaw(l.field9);
        if (!PrintableAscii(record)) return;
        veld::UserRecord u{};
        Put(u.Name, l.name);
        Put(u.GroupCode, l.group);
        Put(u.UserCode, l.user);
        Put(u.Field4, l.field4);
        Put(u.Field6, l.field6);
        Put(u.Field7, l.field7);
        Put(u.Field8, l.field8);
        PutRaw(&u.Field9, l.field9);
        Check(Wire(u, veld::kUserRecordOut, veld::kUserTableLen) == Blanked(record, 66, 32));
      });
}

void Groups(std::string_view data) {
  Records<client::GroupLine>(
      data, veld::kGroupTableLen, client::ParseGroups,
      [](const client::GroupLine& l, std::string_view record) {
        for (const std::string* t :
             {&l.name, &l.field2, &l.group, &l.field4, &l.field6, &l.field7, &l.field8}) {
          CheckText(*t);
        }
        CheckRaw(l.field9);
        if (!PrintableAscii(record)) return;
        veld::GroupRecord g{};
        Put(g.Field1, l.name);
        Put(g.Field2, l.field2);
        Put(g.GroupCode, l.group);
        Put(g.Field4, l.field4);
        Put(g.Field6, l.field6);
        Put(g.Field7, l.field7);
        Put(g.Field8, l.field8);
        PutRaw(&g.Field9, l.field9);
        Check(Wire(g, veld::kGroupRecordOut, veld::kGroupTableLen) == Blanked(record, 73, 32));
      });
}

void UserRights(std::string_view data) {
  Records<client::UserRightLine>(
      data, veld::kUserRightTableLen, client::ParseUserRights,
      [](const client::UserRightLine& l, std::string_view record) {
        for (const std::string* t : {&l.group, &l.user, &l.domain, &l.name, &l.type, &l.text}) {
          CheckText(*t);
        }
        CheckRaw(l.kind);
        if (!PrintableAscii(record)) return;
        veld::UserRightRecord r{};
        Put(r.GroupCode, l.group);
        Put(r.UserCode, l.user);
        Put(r.ServiceDomain, l.domain);
        Put(r.ServiceName, l.name);
        Put(r.ServiceType, l.type);
        Put(r.RightText, l.text);
        PutRaw(&r.RightKind, l.kind);
        Check(Wire(r, veld::kUserRightRecordOut, veld::kUserRightTableLen) == record);
      });
}

void GroupRights(std::string_view data) {
  Records<client::GroupRightLine>(
      data, veld::kGroupRightTableLen, client::ParseGroupRights,
      [](const client::GroupRightLine& l, std::string_view record) {
        for (const std::string* t : {&l.group, &l.domain, &l.name, &l.type}) CheckText(*t);
        CheckRaw(l.kind);
        if (!PrintableAscii(record)) return;
        veld::GroupRightRecord r{};
        Put(r.GroupCode, l.group);
        Put(r.ServiceDomain, l.domain);
        Put(r.ServiceName, l.name);
        Put(r.ServiceType, l.type);
        PutRaw(&r.RightKind, l.kind);
        Check(Wire(r, veld::kGroupRightRecordOut, veld::kGroupRightTableLen) == record);
      });
}

void FtpRights(std::string_view data) {
  Records<client::FtpRightLine>(
      data, veld::kFtpRightTableLen, client::ParseFtpRights,
      [](const client::FtpRightLine& l, std::string_view record) {
        for (const std::string* t : {&l.code, &l.mailbox, &l.path, &l.rights}) CheckText(*t);
        if (!PrintableAscii(record)) return;
        veld::FtpRightRecord r{};
        Put(r.Code, l.code);
        Put(r.FileClass, l.mailbox);
        Put(r.PathPattern, l.path);
        Put(r.Rights, l.rights);
        Check(client::FtpRightBody(r) == record);
      });
}

void Services(std::string_view data) {
  Records<client::ServiceLine>(
      data, veld::kServiceCatalogRecordLen, client::ParseServices,
      [](const client::ServiceLine& l, std::string_view record) {
        for (const std::string* t : {&l.domain, &l.name, &l.type, &l.description}) CheckText(*t);
        CheckRaw(l.flag);
        if (!PrintableAscii(record)) return;
        veld::ServiceCatalogRecord r{};
        Put(r.ServiceDomain, l.domain);
        Put(r.ServiceName, l.name);
        Put(r.ServiceType, l.type);
        Put(r.Description, l.description);
        PutRaw(&r.Flag, l.flag);
        Check(Wire(r, veld::kServiceCatalogRecordOut, veld::kServiceCatalogRecordLen) == record);
      });
}

void Mailboxes(std::string_view data) {
  std::vector<std::string> names;
  std::string error;
  const bool ok = client::ParseMailboxes(data, &names, &error);
  Check(ok == (data.size() % 8 == 0));
  if (!ok) return;
  Check(names.size() == data.size() / 8);
  for (size_t i = 0; i < names.size(); ++i) {
    CheckText(names[i]);
    const std::string_view record = data.substr(i * 8, 8);
    if (!PrintableAscii(record)) continue;
    std::string padded = names[i];
    padded.resize(8, ' ');
    Check(padded == record);
  }
}

void Information(std::string_view data) {
  client::GateInfo gate;
  std::string error;
  const bool gate_ok = client::ParseGateInfo(data, &gate, &error);
  Check(gate_ok == (data.size() == veld::kGateInfoAnswerLen));
  if (gate_ok) {
    CheckText(gate.version);
    CheckRaw(gate.net_type);
    if (PrintableAscii(data)) {
      veld::GateInfoAnswer a{};
      Put(a.Version, gate.version);
      PutRaw(&a.NetType, gate.net_type);
      Check(Wire(a, veld::kGateInfoAnswerOut, veld::kGateInfoAnswerLen) == data);
    }
  }
  client::CertInfo cert;
  const bool cert_ok = client::ParseCertInfo(data, &cert, &error);
  Check(cert_ok == (data.size() == veld::kCertInfoAnswerLen));
  if (cert_ok) {
    for (const std::string* t : {&cert.version, &cert.cert_end_date, &cert.today, &cert.device}) {
      CheckText(*t);
    }
    for (const std::string* r : {&cert.net_type, &cert.long_identifier, &cert.ext_ftp_right}) {
      CheckRaw(*r);
    }
    if (PrintableAscii(data)) {
      veld::CertInfoAnswer a{};
      Put(a.Version, cert.version);
      PutRaw(&a.NetType, cert.net_type);
      Put(a.CertEndDate, cert.cert_end_date);
      Put(a.Today, cert.today);
      Put(a.Device, cert.device);
      PutRaw(&a.LongIdentifier, cert.long_identifier);
      PutRaw(&a.ExtFtpRight, cert.ext_ftp_right);
      Check(Wire(a, veld::kCertInfoAnswerOut, veld::kCertInfoAnswerLen) == data);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the data is caught.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) memcpy(copy.get(), data, size);
  const std::string_view bytes(copy.get(), size);
  Users(bytes);
  Groups(bytes);
  UserRights(bytes);
  GroupRights(bytes);
  FtpRights(bytes);
  Services(bytes);
  Mailboxes(bytes);
  Information(bytes);
  return 0;
}
