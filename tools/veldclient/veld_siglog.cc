// veld siglog: checks every entry of a day's signature logs against the central server's
// certificate and prints one line per entry (or one JSON object) and a summary. Exit
// status 0 when every entry verifies, 1 when a signature is bad, 7 when a file cannot be
// read or is damaged (an index record that cannot be decoded, points outside SigData.dat,
// or a partial record at the end of the index). Main thread only.
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "platform/file_util.h"
#include "platform/text_encoding.h"
#include "qelt/cert_info.h"
#include "veld_logs.h"
#include "veld_output.h"
#include "veldclient/client_status.h"
#include "wire/sig_log_format.h"
#include "wire/sig_log_reader.h"

namespace veld::cli {
namespace {

constexpr int kExitBad = 1;
// Index files larger than this are refused (over eighteen million entries).
constexpr uint64_t kMaxIndexSize = uint64_t{1} << 30;

int Failure(client::ClientStatus status, const std::string& text, bool json) {
  return ReportFailure(client::ClientError{status, text}, json);
}

bool IsDate(const std::string& text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Today() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", &local);
  return date;
}

const char* ResultText(SigCheck result) {
  switch (result) {
    case SigCheck::kOk:
      return "OK";
    case SigCheck::kBad:
      return "BAD";
    case SigCheck::kDamaged:
      break;
  }
  return "DAMAGED";
}

// A stored text for display: GBK to UTF-8, control bytes shown as '?'.
std::string Shown(const std::string& stored) {
  std::string text;
  for (char c : stored) {
    text.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  }
  return platform::GbkToUtf8(text);
}

std::string Number(int64_t value) { return value < 0 ? "?" : std::to_string(value); }

void PrintText(const SigLogReport& report) {
  for (const SigCheckedEntry& checked : report.entries) {
    const SigIndexEntry& e = checked.entry;
    std::cout << Shown(e.time) << "  " << Shown(e.trans_id) << "  offset " << Number(e.offset)
              << "  length " << Number(e.length) << "  " << ResultText(checked.result) << "\n";
  }
  if (report.partial_bytes > 0) {
    std::cout << "partial record of " << report.partial_bytes << " bytes at the end of the index\n";
  }
  std::cout << report.entries.size() << " entries: " << report.good << " OK, " << report.bad
            << " BAD, " << report.damaged << " damaged\n";
}

void PrintJson(const std::string& date, const SigLogReport& report) {
  std::string out = "{\"date\":" + JsonString(date) + ",\"entries\":[";
  for (size_t i = 0; i < report.entries.size(); ++i) {
    const SigIndexEntry& e = report.entries[i].entry;
    if (i > 0) out += ",";
    out += "{\"time\":" + JsonString(Shown(e.time)) +
           ",\"trans_id\":" + JsonString(Shown(e.trans_id)) +
           ",\"cert\":" + JsonString(Shown(e.cert)) + ",\"offset\":" + std::to_string(e.offset) +
           ",\"length\":" + std::to_string(e.length) +
           ",\"result\":" + JsonString(ResultText(report.entries[i].result)) + "}";
  }
  out += "],\"ok\":" + std::to_string(report.good) + ",\"bad\":" + std::to_string(report.bad) +
         ",\"damaged\":" + std::to_string(report.damaged) +
         ",\"partial_bytes\":" + std::to_string(report.partial_bytes) + "}";
  std::cout << out << "\n";
}

}  // namespace

int RunSiglog(const SiglogOptions& options) {
  const bool json = options.json;
  const std::string date = options.date.empty() ? Today() : options.date;
  if (!IsDate(date)) {
    return Failure(client::ClientStatus::kUsage, "--date must be YYYYMMDD: " + date, json);
  }
  qelt::CertInfo info;
  if (qelt::QELT_GetCertInfo(options.cert_file, 0, &info) != 1 || !info.public_key) {
    return Failure(client::ClientStatus::kLocalIo,
                   "cannot read the certificate " + options.cert_file, json);
  }
  std::string dir = options.dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string index_path = dir + date + kSigIndexSuffix;
  const std::string data_path = dir + date + kSigDataSuffix;
  std::string index;
  if (!platform::ReadWholeFile(index_path, &index, kMaxIndexSize)) {
    return Failure(client::ClientStatus::kLocalIo, "cannot read " + index_path, json);
  }
  FileSigData data(data_path);
  if (!data.ok()) {
    return Failure(client::ClientStatus::kLocalIo, "cannot read " + data_path, json);
  }
  const char* tmp = getenv("TMPDIR");
  const SigLogReport report =
      CheckSigLog(index, data, info.public_key.get(), tmp != nullptr && *tmp ? tmp : "/tmp");
  if (json) {
    PrintJson(date, report);
  } else {
    PrintText(report);
  }
  if (report.damaged > 0 || report.partial_bytes > 0) {
    return client::ExitCodeFor(client::ClientStatus::kLocalIo);
  }
  return report.bad > 0 ? kExitBad : 0;
}

}  // namespace veld::cli
