/*
 * Implements the client's subcommands: logon check, one request/reply exchange, a service loop
 * that answers requests, fast file transfer, and an HTTP relay through the business hall. Session
 * commands share one path: OpenSession connects and logs on, the command streams data between
 * ByteSource and ByteSink objects (files, memory, a preview buffer), then CloseSession logs out
 * and folds any logout failure into the exit status. Output goes through Report, which prints JSON
 * or text according to --json, while failures go through ReportFailure, which returns the process
 * exit status.
 */
#include "veld_commands.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/text_encoding.h"
#include "veld_output.h"
#include "veldclient/client_session.h"
#include "veldclient/fast_ftp.h"
#include "veldclient/http_response.h"
#include "veldclient/logon_crypto.h"
#include "veldclient/message.h"

namespace veld::cli {
namespace {

using client::ClientError;
using client::ClientSession;
using client::ClientStatus;

// Bytes of reply data kept for display; replies larger than this are never shown inline, only
// counted.
constexpr size_t kPreviewLimit = 4096;

int TimeoutMs(double seconds) { return seconds <= 0 ? -1 : static_cast<int>(seconds * 1000); }

// Keeps the first bytes of the data for display and counts the rest.
class PreviewSink final : public client::ByteSink {
 public:
  // Always returns true, so a large reply is still read to the end. Example: with 4000 bytes kept
  // and a 200-byte write, keep is min(200, 4096 - 4000) = 96; once 4096 bytes are kept, keep is 0
  // and only total_ grows.
  bool Write(const void* buf, size_t len) override {
    const size_t keep = std::min(len, kPreviewLimit - std::min(kPreviewLimit, bytes_.size()));
    bytes_.append(static_cast<const char*>(buf), keep);
    total_ += len;
    return true;
  }
  const std::string& bytes() const { return bytes_; }
  uint64_t total() const { return total_; }

 private:
  std::string bytes_;
  uint64_t total_ = 0;
};

// Connects and logs in with the common options. Returns 0, or the exit status after
// reporting the failure.
int OpenSession(const CommonOptions& c, const client::Credentials& base, ClientSession* session,
                client::LogonReply* reply) {
  // The user check comes before the password prompt, so a missing --user never asks for a
  // password.
  ClientError error;
  client::Credentials credentials = base;
  credentials.user = c.user;
  credentials.product = c.product;
  credentials.version = c.version;
  if (c.user.empty()) {
    return ReportFailure({ClientStatus::kUsage, "no user: give --user CODE"}, c.json);
  }
  if (!ReadPassword(c.password_file, "Password for " + c.user, &credentials.password, &error)) {
    return ReportFailure(error, c.json);
  }
  // The console listens one port above the main one, e.g. 7000 gives 7001.
  const uint16_t port = c.console ? static_cast<uint16_t>(c.port + 1) : c.port;
  if (!session->Connect(c.host, port, TimeoutMs(c.timeout_s), &error) ||
      !session->Logon(credentials, reply, &error)) {
    return ReportFailure(error, c.json);
  }
  return 0;
}

// Ends the session after the work is done; a failed logout is reported.
int CloseSession(ClientSession* session, bool json, int status) {
  ClientError error;
  if (!session->Logout(&error)) {
    error.text = "logout failed: " + error.text;
    const int rc = ReportFailure(error, json);
    return status != 0 ? status : rc;
  }
  return status;
}

void AddLogon(Report* report, const client::LogonReply& reply) {
  // Only a result byte of 'S' counts as accepted.
  report->Text("logon", reply.result == 'S' ? "accepted" : "refused");
  report->Text("session_id", client::TrimRight(reply.session_id));
  report->Number("kind", reply.kind);
  report->Text("kind_name", client::KindName(reply.kind));
  report->Text("gate_user", reply.gate_user);
  report->Text("message", client::GbkField(reply.message));
}

void AddReplyHead(Report* report, const client::ReceivedMessage& m, const AnsHead& h) {
  report->Text("msgtype", m.msgtype);
  report->Text("trans_id", client::TrimRight(h.TransId));
  report->Text("client_trans_id", client::TrimRight(h.ClientTransId));
  report->Text("service_domain", client::TrimRight(h.ServiceDomain));
  report->Text("service_name", client::TrimRight(h.ServiceName));
  report->Text("service_type", client::TrimRight(h.ServiceType));
  // RetCode is a fixed four-byte field copied as it is, without trimming, so callers compare it
  // with a four-character code.
  report->Text("retcode", std::string(h.RetCode, 4));
  report->Text("note", client::GbkField(h.Note));
  report->Text("sig_flag", std::string(1, h.SigFlag));
  report->Number("data_size", static_cast<int64_t>(m.data_len));
  report->Number("signature_bytes", static_cast<int64_t>(m.tail.size()));
}

// Builds the same entries twice, as a JSON array (just "[]" when there are none) and as an aligned
// text table with a header row; Raw lets the report pick the form. Each table row is cut to 159
// characters by snprintf.
void AddOnlineList(Report* report, const std::string& data) {
  const auto entries = client::ParseOnlineList(data);
  std::string json = "[";
  std::string text;
  char line[160];
  std::snprintf(line, sizeof(line), "  %-8s %-14s %-14s %-20s %-5s %s\n", "USER", "CONNECTED",
                "LAST REQUEST", "ADDRESS", "PORT", "SESSION");
  text += line;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i > 0) json += ",";
    json += "{\"user\":" + JsonString(e.user) + ",\"connected\":" + JsonString(e.connected) +
            ",\"last_request\":" + JsonString(e.last_request) +
            ",\"address\":" + JsonString(e.address) + ",\"port\":" + JsonString(e.port) +
            ",\"session_id\":" + JsonString(e.session_id) + "}";
    std::snprintf(line, sizeof(line), "  %-8s %-14s %-14s %-20s %-5s %s\n", e.user.c_str(),
                  e.connected.c_str(), e.last_request.c_str(), e.address.c_str(), e.port.c_str(),
                  e.session_id.c_str());
    text += line;
  }
  report->Raw("sessions", json + "]", text);
}

// Rejects control bytes below 0x20 other than newline, carriage return and tab; bytes from 0x80 up
// pass, so multibyte UTF-8 text counts as printable.
bool IsPrintable(const std::string& utf8) {
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes, ClientError* error) {
  client::FileSink sink;
  if (!sink.Open(path) || !sink.Write(bytes.data(), bytes.size()) || !sink.Close()) {
    // errno is read right after the failing step, so the message names the open, write or close
    // error.
    return client::Fail(error, ClientStatus::kLocalIo,
                        "cannot write " + path + ": " + client::ErrnoText(errno));
  }
  return true;
}

}  // namespace

int RunLogin(const CommonOptions& c, const std::string& service_domain,
             const std::string& service_name) {
  client::Credentials base;
  // A non-empty service domain makes this a service logon rather than a user logon.
  base.service = !service_domain.empty();
  base.service_domain = service_domain;
  base.service_name = service_name;
  ClientSession session;
  client::LogonReply reply;
  if (const int rc = OpenSession(c, base, &session, &reply); rc != 0) return rc;
  Report report(c.json);
  if (c.json) report.Bool("ok", true);
  AddLogon(&report, reply);
  const int status = CloseSession(&session, c.json, 0);
  // The result is printed only when logout also succeeded; otherwise the logout failure is the
  // only output.
  if (status == 0) report.Print();
  return status;
}

int RunRequest(const CommonOptions& c, const RequestOptions& r, bool local) {
  ClientError error;
  // The data: a file streamed as it is, or a short text sent as GBK.
  client::FileSource file;
  // The text is converted even when a file is given, but a data file takes precedence below; with
  // neither, source stays null and zero bytes are sent.
  std::string text_gbk = platform::Utf8ToGbk(r.data_text);
  client::MemorySource text_source(text_gbk);
  client::ByteSource* source = nullptr;
  uint64_t data_len = 0;
  if (!r.data_file.empty()) {
    if (!file.Open(r.data_file) || file.Size() < 0) {
      return ReportFailure(
          {ClientStatus::kLocalIo, "cannot read " + r.data_file + ": " + client::ErrnoText(errno)},
          c.json);
    }
    source = &file;
    data_len = static_cast<uint64_t>(file.Size());
  } else if (!text_gbk.empty()) {
    source = &text_source;
    data_len = text_gbk.size();
  }
  // Checked before connecting, so oversized data never opens a session.
  if (data_len > 999999999) {
    return ReportFailure({ClientStatus::kUsage, "the data is larger than DataSize can say"},
                         c.json);
  }
  client::FileSink out;
  // The output file is created before logon, so a bad path fails without a server round trip.
  if (!r.out_file.empty() && !out.Open(r.out_file)) {
    return ReportFailure(
        {ClientStatus::kLocalIo, "cannot create " + r.out_file + ": " + client::ErrnoText(errno)},
        c.json);
  }

  ClientSession session;
  client::LogonReply reply;
  if (const int rc = OpenSession(c, {}, &session, &reply); rc != 0) return rc;

  client::RequestFields fields;
  fields.msgtype = r.msgtype;
  fields.trans_id = r.trans_id;
  fields.client_trans_id = r.client_trans_id;
  fields.domain = r.domain;
  fields.name = r.name;
  fields.type = r.type;
  fields.user_id = client::WireUserId(c.user);
  // The operator defaults to the same wire user id as the logged-on user.
  fields.operator_id = r.operator_id.empty() ? client::WireUserId(c.user) : r.operator_id;
  fields.sig_flag = r.sign ? '1' : '0';
  fields.note = platform::Utf8ToGbk(r.note);
  if (!session.Send(client::BuildRequestHead(fields, data_len), source, data_len, &error)) {
    return ReportFailure(error, c.json);
  }
  PreviewSink preview;
  // Without --out the reply goes to the preview, which keeps at most kPreviewLimit bytes.
  client::ByteSink* sink = r.out_file.empty() ? static_cast<client::ByteSink*>(&preview) : &out;
  client::ReceivedMessage message;
  AnsHead head{};
  if (!session.ReceiveReply(&message, &head, sink, &error)) return ReportFailure(error, c.json);
  // Closing is checked separately because buffered write errors may only surface at close.
  if (!r.out_file.empty() && !out.Close()) {
    return ReportFailure(
        {ClientStatus::kLocalIo, "cannot write " + r.out_file + ": " + client::ErrnoText(errno)},
        c.json);
  }
  // The bytes that follow the data, stored in message.tail, are saved as the signature.
  if (!r.signature_out.empty() && !WriteWholeFile(r.signature_out, message.tail, &error)) {
    return ReportFailure(error, c.json);
  }

  const std::string retcode(head.RetCode, 4);
  // Only RETCODE "0000" counts as success; any other code still prints the reply head, then ends
  // with the refused exit status.
  const bool ok = retcode == "0000";
  Report report(c.json);
  if (c.json) report.Bool("ok", ok);
  AddReplyHead(&report, message, head);
  if (!r.out_file.empty()) {
    report.Text("data_file", r.out_file);
  } else if (local && r.name.rfind("ONLINE", 0) == 0 && r.type == "01" && ok) {
    AddOnlineList(&report, preview.bytes());
  } else if (message.data_len > 0) {
    const std::string shown = platform::GbkToUtf8(preview.bytes());
    // Data is shown inline only when the whole reply fit in the preview and is printable after GBK
    // decoding; a 5000-byte reply gives a size note even though 4096 of its bytes were kept.
    if (message.data_len <= kPreviewLimit && IsPrintable(shown)) {
      report.Raw("data", JsonString(shown), shown);
    } else {
      report.Text("data", "(" + std::to_string(message.data_len) +
                              " bytes not shown; use --out FILE to keep them)");
    }
  }
  int status = CloseSession(&session, c.json, 0);
  report.Print();
  // A logout failure already set a non-zero status, which then takes precedence over the refusal.
  if (!ok && status == 0) {
    if (!c.json) {
      std::cerr << "veld: error: refused with RETCODE " << retcode << ": "
                << client::GbkField(head.Note) << "\n";
    }
    status = client::ExitCodeFor(ClientStatus::kRefused);
  }
  return status;
}

int RunServe(const CommonOptions& c, const ServeOptions& s) {
  ClientError error;
  // The reply file is opened once before logon so that a missing file fails early; it is reopened
  // for each reply below so every answer streams from its start.
  if (!s.reply_file.empty()) {
    client::FileSource probe;
    if (!probe.Open(s.reply_file) || probe.Size() < 0) {
      return ReportFailure(
          {ClientStatus::kLocalIo, "cannot read " + s.reply_file + ": " + client::ErrnoText(errno)},
          c.json);
    }
  }
  client::Credentials base;
  base.service = true;
  base.service_domain = s.domain;
  base.service_name = s.name;
  ClientSession session;
  client::LogonReply reply;
  if (const int rc = OpenSession(c, base, &session, &reply); rc != 0) return rc;
  if (!c.json) {
    std::cout << "serving " << s.domain << "/" << s.name << " as session "
              << client::TrimRight(reply.session_id) << std::endl;
  }
  session.SetTimeout(-1);  // a service waits for requests without limit
  // A count of 0 answers requests until an error ends the loop; the counter also numbers saved
  // files as request-1.dat, request-2.dat and so on.
  for (int answered = 0; s.count == 0 || answered < s.count; ++answered) {
    const std::string temp =
        s.save_dir.empty() ? "" : s.save_dir + "/request-" + std::to_string(answered + 1) + ".dat";
    client::FileSink saved;
    client::DiscardSink discard;
    std::string echo_bytes;
    // Echoed request data is held in memory, capped at 64u << 20 = 67108864 bytes.
    client::MemorySink echo_sink(&echo_bytes, 64u << 20);
    // Echo takes priority over saving; with neither, request data is read and dropped.
    client::ByteSink* sink = &discard;
    if (s.echo) {
      sink = &echo_sink;
    } else if (!temp.empty()) {
      if (!saved.Open(temp)) {
        return ReportFailure({ClientStatus::kLocalIo, "cannot create " + temp}, c.json);
      }
      sink = &saved;
    }
    client::ReceivedMessage message;
    ReqHead head{};
    if (!session.ReceiveRequest(&message, &head, sink, &error)) {
      return ReportFailure(error, c.json);
    }
    // Closing here, before the reply, flushes the saved request to disk.
    saved.Close();
    // Sending the reply uses the common timeout; the wait for the next request goes back to no
    // limit at the end of the loop.
    session.SetTimeout(TimeoutMs(c.timeout_s));
    client::ReplyFields fields;
    const std::string type = message.msgtype;
    // Each listed request type maps to its reply type; any other type is answered with the same
    // type it arrived with.
    fields.msgtype = type == "40"   ? "41"
                     : type == "50" ? "52"
                     : type == "54" ? "56"
                     : type == "60" ? "61"
                                    : type;
    fields.trans_id = client::TrimRight(head.TransId);
    fields.client_trans_id = client::TrimRight(head.ClientTransId);
    // Domain, name and type are passed back untrimmed as received, while the two transaction ids
    // are trimmed.
    fields.domain = head.ServiceDomain;
    fields.name = head.ServiceName;
    fields.type = head.ServiceType;
    fields.retcode = s.retcode;
    fields.sig_flag = s.sign ? '1' : '0';
    fields.note = platform::Utf8ToGbk(s.note);
    client::FileSource reply_file;
    client::MemorySource echo_source(echo_bytes);
    client::ByteSource* source = nullptr;
    uint64_t len = 0;
    if (s.echo) {
      source = &echo_source;
      len = echo_bytes.size();
    } else if (!s.reply_file.empty()) {
      if (!reply_file.Open(s.reply_file) || reply_file.Size() < 0) {
        return ReportFailure({ClientStatus::kLocalIo, "cannot read " + s.reply_file}, c.json);
      }
      source = &reply_file;
      len = static_cast<uint64_t>(reply_file.Size());
    }
    if (!session.Send(client::BuildReplyHead(fields, len), source, len, &error)) {
      return ReportFailure(error, c.json);
    }
    Report line(c.json);
    line.Text("request", type);
    line.Text("trans_id", client::TrimRight(head.TransId));
    line.Text("service_type", client::TrimRight(head.ServiceType));
    line.Number("data_size", static_cast<int64_t>(message.data_len));
    line.Text("reply", fields.msgtype);
    line.Number("reply_size", static_cast<int64_t>(len));
    if (!temp.empty()) line.Text("saved", temp);
    line.Print();
    session.SetTimeout(-1);
  }
  // Logout uses the common timeout rather than the unlimited wait used between requests.
  session.SetTimeout(TimeoutMs(c.timeout_s));
  return CloseSession(&session, c.json, 0);
}

namespace {

// Fast transfer uses its own host, port and timeout options and does not go through OpenSession.
client::FastFtpOptions ToFtp(const FtpOptions& f) {
  client::FastFtpOptions o;
  o.host = f.host;
  o.port = f.port;
  o.timeout_ms = TimeoutMs(f.timeout_s);
  o.domain = f.domain;
  o.name = f.name;
  o.user_id = f.user;
  o.chunk = f.chunk;
  return o;
}

bool ShowProgress(const FtpOptions& f) {
  if (f.no_progress || f.json) return false;
  // --no-progress and --json always suppress the bar; otherwise --progress forces it, and without
  // it the bar appears only when standard error is a terminal.
  return f.progress || isatty(STDERR_FILENO) != 0;
}

int FtpDone(const FtpOptions& f, bool ok, const ClientError& error, const std::string& direction,
            const std::string& local, const std::string& remote, uint64_t bytes) {
  if (!ok) return ReportFailure(error, f.json);
  Report report(f.json);
  if (f.json) report.Bool("ok", true);
  report.Text("transfer", direction);
  report.Text("local", local);
  report.Text("remote", remote);
  report.Number("bytes", static_cast<int64_t>(bytes));
  report.Print();
  return 0;
}

}  // namespace

int RunFtpPut(const FtpOptions& f, const std::string& local, const std::string& remote) {
  ProgressBar bar(ShowProgress(f), "upload");
  ClientError error;
  uint64_t bytes = 0;
  const bool ok = client::FastFtpPut(
      ToFtp(f), local, remote, [&](uint64_t done, uint64_t total) { bar.Update(done, total); },
      &bytes, &error);
  // The bar is finished before the report so the summary is not printed over a partial bar line.
  bar.Finish();
  return FtpDone(f, ok, error, "upload", local, remote, bytes);
}

int RunFtpGet(const FtpOptions& f, const std::string& remote, const std::string& local) {
  ProgressBar bar(ShowProgress(f), "download");
  ClientError error;
  uint64_t bytes = 0;
  const bool ok = client::FastFtpGet(
      ToFtp(f), remote, local, [&](uint64_t done, uint64_t total) { bar.Update(done, total); },
      &bytes, &error);
  bar.Finish();
  return FtpDone(f, ok, error, "download", local, remote, bytes);
}

namespace {

// Shared by every relay write that sends fewer bytes than asked.
const ClientError kRelayClosed{ClientStatus::kLost,
                               "the business-hall relay closed the connection"};

// Copies standard input to the relay and the relay to standard output until the relay
// closes. The end of standard input does not end the connection: the relay ends a
// connection whose client closes its side, so the answer would be lost.
int PipeStdio(const CommonOptions& c, client::SocketTransport& pipe) {
  bool in_open = true;
  char buf[16384];
  for (;;) {
    // Standard input is dropped from the poll set once it reaches its end, leaving only the relay;
    // -1 waits without limit.
    pollfd fds[2] = {{pipe.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int rc = poll(fds, in_open ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (fds[0].revents != 0) {
      // A zero timeout reads only what poll reported; a timeout result means nothing was ready and
      // the loop polls again.
      const int64_t n = pipe.Read(buf, sizeof(buf), 0);
      if (n == client::kIoTimeout) continue;
      // End of the relay stream, or a read error, ends the copy with status 0.
      if (n <= 0) break;
      if (std::fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) break;
      // Flushed at once so interactive answers appear without waiting for more data.
      std::fflush(stdout);
    }
    if (in_open && fds[1].revents != 0) {
      const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0) {
        in_open = false;
      } else if (pipe.WriteAll(buf, static_cast<size_t>(n), TimeoutMs(c.timeout_s)) != n) {
        return ReportFailure(kRelayClosed, c.json);
      }
    }
  }
  return 0;
}

// Sends one GET for `path` and writes the body to `out_file` (standard output when
// empty). The status line goes to standard error; a status other than 2xx, a body cut
// short or an answer that is no HTTP response fails.
int FetchPage(const CommonOptions& c, client::SocketTransport& pipe, const std::string& path,
              const std::string& out_file) {
  // "Connection: close" asks the server to end the stream after one answer, which marks where the
  // body ends.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + c.host +
                              "\r\nConnection: close\r\nUser-Agent: veld\r\n\r\n";
  if (pipe.WriteAll(request.data(), request.size(), TimeoutMs(c.timeout_s)) !=
      static_cast<int64_t>(request.size())) {
    return ReportFailure(kRelayClosed, c.json);
  }
  FILE* out = stdout;
  if (!out_file.empty()) {
    out = std::fopen(out_file.c_str(), "wb");
    if (out == nullptr) {
      return ReportFailure(
          {ClientStatus::kLocalIo, "cannot write " + out_file + ": " + client::ErrnoText(errno)},
          c.json);
    }
  }
  client::HttpResponseReader reader(
      [out](const char* data, size_t size) { return std::fwrite(data, 1, size, out) == size; });
  bool fed = true;
  char buf[16384];
  for (;;) {
    const int64_t n = pipe.Read(buf, sizeof(buf), TimeoutMs(c.timeout_s));
    if (n == client::kIoTimeout) {
      if (out != stdout) std::fclose(out);
      return ReportFailure({ClientStatus::kTimeout, "no answer from the business-hall relay"},
                           c.json);
    }
    if (n <= 0) break;
    if (!reader.Feed(buf, static_cast<size_t>(n))) {
      fed = false;
      break;
    }
    // Stops as soon as the reader has a whole response, without waiting for the relay to close.
    if (reader.done()) break;
  }
  // Finish decides whether what was read makes a whole response, for example when the relay closed
  // before the body ended.
  const bool whole = fed && reader.Finish();
  const bool written = out == stdout ? std::fflush(stdout) == 0 : std::fclose(out) == 0;
  // The status line goes to standard error even when the response then fails, so it stays out of
  // the body on standard output.
  if (!reader.status_line().empty()) std::cerr << reader.status_line() << "\n";
  if (!whole) {
    // A body write error is local; after the headers, or for a relay error, the connection is
    // counted as lost; anything else is a protocol error.
    const bool local = reader.error() == "the body could not be written";
    return ReportFailure(
        {local ? ClientStatus::kLocalIo
               : (reader.headers_done() || reader.error().rfind("the relay", 0) == 0
                      ? ClientStatus::kLost
                      : ClientStatus::kProtocol),
         reader.error()},
        c.json);
  }
  if (!written) {
    return ReportFailure({ClientStatus::kLocalIo, "cannot write the body"}, c.json);
  }
  // A complete answer with a non-2xx status, e.g. 404, still leaves the body written and then
  // exits as refused.
  if (reader.status() < 200 || reader.status() > 299) {
    return ReportFailure(
        {ClientStatus::kRefused, "the business-hall server answered " + reader.status_line()},
        c.json);
  }
  return 0;
}

}  // namespace

int RunHttp(const CommonOptions& c, const HttpOptions& h) {
  // The path is placed unescaped into the request line, so bytes at or below space and DEL are
  // rejected before any connection is made.
  for (const char ch : h.get_path) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) {
      return ReportFailure(
          {ClientStatus::kUsage, "--get PATH may hold no spaces or control characters"}, c.json);
    }
  }
  ClientSession session;
  client::LogonReply reply;
  // Logon comes first because the relay token needs the session id and key.
  if (const int rc = OpenSession(c, {}, &session, &reply); rc != 0) return rc;
  ClientError error;
  // Without --http-port the relay is two ports above the main one, e.g. 7000 gives 7002.
  const uint16_t port = h.http_port != 0 ? h.http_port : static_cast<uint16_t>(c.port + 2);
  platform::UniqueFd fd = client::ConnectTcp(c.host, port, TimeoutMs(c.timeout_s), &error);
  // Every failure after logon passes through CloseSession, so the session is logged out and the
  // first failure's status is kept.
  if (!fd.valid()) return CloseSession(&session, c.json, ReportFailure(error, c.json));
  std::string address, local_port;
  if (!client::LocalEndpoint(fd.get(), &address, &local_port)) {
    return CloseSession(
        &session, c.json,
        ReportFailure({ClientStatus::kConnectFailed, "cannot read the local address"}, c.json));
  }
  // The token binds the local address and port of this TCP connection, so it is built only after
  // connecting.
  const std::string token = client::MakeHttpToken(session.wire_user(), session.session_id(),
                                                  address, local_port, session.key());
  client::SocketTransport pipe(std::move(fd));
  if (pipe.WriteAll(token.data(), token.size(), TimeoutMs(c.timeout_s)) !=
      static_cast<int64_t>(token.size())) {
    return CloseSession(&session, c.json, ReportFailure(kRelayClosed, c.json));
  }
  // With no --get path the relay is piped to standard input and output instead.
  const int status =
      h.get_path.empty() ? PipeStdio(c, pipe) : FetchPage(c, pipe, h.get_path, h.out_file);
  return CloseSession(&session, c.json, status);
}

}  // namespace veld::cli
