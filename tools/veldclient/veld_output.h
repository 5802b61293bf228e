// Output helpers of the veld program: readable text or one JSON object per command, the
// password prompt, and the progress bar. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "veldclient/client_status.h"

namespace veld::cli {

// Collects named values and prints them as "name: value" lines or as one JSON object.
class Report {
 public:
  explicit Report(bool json) : json_(json) {}
  void Text(const std::string& key, const std::string& value);
  void Number(const std::string& key, int64_t value);
  void Bool(const std::string& key, bool value);
  // A raw JSON value (an array or object built with JsonString); in text mode `text` is
  // printed instead, as it is.
  void Raw(const std::string& key, const std::string& json, const std::string& text);
  // Prints everything to stdout.
  void Print() const;
  bool json() const { return json_; }

 private:
  struct Item {
    std::string key, json, text;
    bool block = false;
  };
  bool json_;
  std::vector<Item> items_;
};

// `text` as a JSON string literal (UTF-8 kept; control characters escaped).
std::string JsonString(const std::string& text);

// Prints a failure ("veld: error: ..." on stderr, or a JSON object on stdout) and returns
// the exit status for it.
int ReportFailure(const client::ClientError& error, bool json);

// The password: the first line of `password_file` when given, else asked on the terminal
// without echo. False with `error` (kUsage, kLocalIo) when neither works.
bool ReadPassword(const std::string& password_file, const std::string& prompt,
                  std::string* password, client::ClientError* error);

// A one-line progress bar on stderr, drawn only when enabled.
class ProgressBar {
 public:
  ProgressBar(bool enabled, std::string label) : enabled_(enabled), label_(std::move(label)) {}
  ~ProgressBar() { Finish(); }
  // `total` 0 means unknown: the bar then shows the byte count only.
  void Update(uint64_t done, uint64_t total);
  void Finish();

 private:
  bool enabled_;
  std::string label_;
  int last_permille_ = -1;
  uint64_t last_done_ = 0;
  bool drawn_ = false;
};

// "1.5 MiB"-style size text.
std::string SizeText(uint64_t bytes);

}  // namespace veld::cli
