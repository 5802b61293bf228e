// veld reqlog: prints the records of a request log data file as an aligned table, CSV or
// one JSON object. The schema is read from the file itself, so any store of fixed-width
// text fields prints. Main thread only.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "platform/text_encoding.h"
#include "veld_logs.h"
#include "veld_output.h"
#include "veldclient/client_status.h"
#include "wire/req_log_file.h"

namespace veld::cli {
namespace {

// Byte position and length of one field inside every record, taken from the file's own field
// descriptors.
struct Column {
  std::string name;  // UTF-8
  int32_t offset = 0;
  int32_t width = 0;
};

// Every reqlog failure is reported as kLocalIo, the local-file status.
int LocalError(const std::string& text, bool json) {
  return ReportFailure(client::ClientError{client::ClientStatus::kLocalIo, text}, json);
}

// A field's bytes as display text: NUL bytes dropped, trailing spaces trimmed, GBK to
// UTF-8.
std::string FieldText(const std::string& record, const Column& column) {
  // NUL bytes are dropped anywhere in the field, not only at its end. Trimming then runs on the
  // result, so "AB  " followed by NUL padding becomes "AB".
  std::string text;
  text.reserve(static_cast<size_t>(column.width));
  for (int32_t i = 0; i < column.width; ++i) {
    const char c = record[static_cast<size_t>(column.offset + i)];
    if (c != '\0') text.push_back(c);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return platform::GbkToUtf8(text);
}

// Terminal columns of a UTF-8 text: one per ASCII character, two per other character
// (the Chinese texts of the log are full width).
size_t DisplayWidth(const std::string& text) {
  // "中A" is three UTF-8 bytes for 中 plus 'A'. The lead byte (0xE4, at least 0xC0) adds 2 and the
  // two continuation bytes (0x80 to 0xBF) add 0; 'A' adds 1, so the width is 3.
  size_t width = 0;
  for (unsigned char c : text) {
    if (c < 0x80) {
      ++width;
    } else if (c >= 0xC0) {
      width += 2;  // a lead byte; continuation bytes add nothing
    }
  }
  return width;
}

// Quotes a field only when it holds a comma, quote, CR or LF, doubling inner quotes: a"b,c becomes
// "a""b,c".
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void PrintTable(const std::vector<Column>& columns,
                const std::vector<std::vector<std::string>>& rows) {
  // Widths start from the header texts and grow to the widest cell of each column, measured in
  // terminal columns rather than bytes.
  std::vector<size_t> widths;
  for (const Column& column : columns) widths.push_back(DisplayWidth(column.name));
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  auto print_line = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += "  ";
      line += cells[i];
      // The last cell is never padded, and the trim that follows removes blanks left by empty
      // trailing cells.
      if (i + 1 < cells.size()) line.append(widths[i] - DisplayWidth(cells[i]), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << "\n";
  };
  std::vector<std::string> heads, rules;
  for (size_t i = 0; i < columns.size(); ++i) {
    heads.push_back(columns[i].name);
    rules.push_back(std::string(widths[i], '-'));
  }
  print_line(heads);
  print_line(rules);
  for (const auto& row : rows) print_line(row);
}

void PrintCsv(const std::vector<Column>& columns,
              const std::vector<std::vector<std::string>>& rows) {
  auto print_line = [](const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) line += ",";
      line += CsvField(cells[i]);
    }
    // CSV lines end in CRLF, as RFC 4180 describes.
    std::cout << line << "\r\n";
  };
  std::vector<std::string> heads;
  for (const Column& column : columns) heads.push_back(column.name);
  print_line(heads);
  for (const auto& row : rows) print_line(row);
}

void PrintJson(const std::string& file, const std::vector<Column>& columns,
               const std::vector<std::vector<std::string>>& rows) {
  // "file" is the path as the user gave it, with or without .zdb, not the resolved data file.
  std::string out = "{\"file\":" + JsonString(file) + ",\"records\":[";
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += ",";
    out += "{";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ",";
      out += JsonString(columns[i].name) + ":" + JsonString(rows[r][i]);
    }
    out += "}";
  }
  out += "],\"count\":" + std::to_string(rows.size()) + "}";
  std::cout << out << "\n";
}

}  // namespace

int RunReqlog(const ReqlogOptions& options) {
  // Accept the data file or its base path without extension.
  std::string base = options.file;
  const std::string ext = ".zdb";
  // "Log/x.zdb" gives base "Log/x", and "Log/x" stays as it is; the data file is always base plus
  // ".zdb". The size test keeps a bare ".zdb" from shrinking to an empty base.
  if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
    base.resize(base.size() - ext.size());
  }
  const std::string data_file = base + ext;
  if (!platform::FileExists(data_file)) {
    return LocalError("no request log at " + options.file, options.json);
  }
  int error = 0;
  // Takes the base path. A null handle with error 0 means the file opened but its header was not
  // recognized, hence the third message below.
  std::unique_ptr<ReqLogHandle> log = LogOpenReadOnly(base, &error);
  if (!log) {
    if (error == reqlog_error::kPathTooLong) {
      return LocalError("the path " + options.file + " is too long for a request log",
                        options.json);
    }
    if (error != 0) return LocalError("cannot open " + data_file, options.json);
    return LocalError(data_file + " is damaged: its header does not describe a request log",
                      options.json);
  }

  std::vector<Column> columns;
  for (int i = 0; i < log->field_count; ++i) {
    ReqLogFieldDesc desc;
    // LogGetField returns the index it filled; any other value stops the command.
    if (LogGetField(*log, i, &desc) != i) {
      return LocalError("cannot read the fields of " + data_file, options.json);
    }
    Column column;
    // Descriptor names are fixed-size arrays that may lack a terminating NUL, so strnlen bounds
    // the copy.
    column.name = platform::GbkToUtf8(std::string(desc.name, strnlen(desc.name, sizeof desc.name)));
    column.offset = desc.offset;
    column.width = desc.width;
    columns.push_back(column);
  }

  std::vector<std::vector<std::string>> rows;
  std::string record;
  // All records are read before anything prints, so table widths are known. A failed record ends
  // the command with no table at all.
  for (int64_t n = 0; n < log->record_count; ++n) {
    if (LogReadRecord(*log, n, &record) != 1) {
      return LocalError("cannot read record " + std::to_string(n + 1) + " of " + data_file,
                        options.json);
    }
    std::vector<std::string> row;
    for (const Column& column : columns) row.push_back(FieldText(record, column));
    rows.push_back(std::move(row));
  }
  // The warning goes to stderr, so stdout stays a single parseable object in JSON mode.
  if (log->trailing_bytes > 0) {
    std::cerr << "veld: warning: " << data_file << " ends with " << log->trailing_bytes
              << " bytes of a cut-off record; ignored\n";
  }

  // --json wins over --csv when both are given.
  if (options.json) {
    PrintJson(options.file, columns, rows);
  } else if (options.csv) {
    PrintCsv(columns, rows);
  } else {
    PrintTable(columns, rows);
  }
  std::cout.flush();
  return 0;
}

}  // namespace veld::cli
