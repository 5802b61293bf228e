/*
 * Formats each veld command's output. Report buffers key/value items, each already rendered both
 * as JSON and as text, and Print writes either one JSON object or "key: value" lines, depending on
 * the mode fixed at construction. ReportFailure does the same for a ClientError and maps its
 * status to the exit code. ReadPassword takes the password from a file's first line or from the
 * terminal with echo off. ProgressBar redraws one stderr line in place with '\r' and skips redraws
 * that would show nothing new.
 */
#include "veld_output.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "veldclient/transport.h"

namespace veld::cli {

// Each item stores both renderings up front, so Print never needs the value's type: here the JSON
// form is the escaped literal and the text form is the value as given.
void Report::Text(const std::string& key, const std::string& value) {
  items_.push_back({key, JsonString(value), value});
}

void Report::Number(const std::string& key, int64_t value) {
  items_.push_back({key, std::to_string(value), std::to_string(value)});
}

// Booleans print as true/false in JSON but as yes/no in text.
void Report::Bool(const std::string& key, bool value) {
  items_.push_back({key, value ? "true" : "false", value ? "yes" : "no"});
}

// Raw sets block, so in text mode the text goes below its own "key:" line rather than after it.
void Report::Raw(const std::string& key, const std::string& json, const std::string& text) {
  items_.push_back({key, json, text, true});
}

// Items print in the order they were added; keys are neither merged nor sorted.
void Report::Print() const {
  if (json_) {
    std::string out = "{";
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) out += ",";
      out += JsonString(items_[i].key) + ":" + items_[i].json;
    }
    std::cout << out << "}\n";
  } else {
    for (const Item& item : items_) {
      if (item.block) {
        std::cout << item.key << ":\n" << item.text;
        // Adds a closing newline only when the block lacks one; an empty block prints just its
        // "key:" line.
        if (!item.text.empty() && item.text.back() != '\n') std::cout << "\n";
      } else {
        std::cout << item.key << ": " << item.text << "\n";
      }
    }
  }
  std::cout.flush();
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Unsigned, so that bytes from 0x80 up, which would be negative as char, do not fall into the
    // c < 0x20 escape branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// In JSON mode the failure goes to stdout like a success, so a caller reading stdout always gets
// one object. In text mode it goes to stderr.
int ReportFailure(const client::ClientError& error, bool json) {
  if (json) {
    std::cout << "{\"ok\":false,\"status\":" << JsonString(client::StatusName(error.status))
              << ",\"error\":" << JsonString(error.text) << "}\n";
    std::cout.flush();
  } else {
    std::cerr << "veld: error: " << error.text << "\n";
  }
  return client::ExitCodeFor(error.status);
}

bool ReadPassword(const std::string& password_file, const std::string& prompt,
                  std::string* password, client::ClientError* error) {
  std::string line;
  if (!password_file.empty()) {
    std::ifstream in(password_file, std::ios::binary);
    if (!in) {
      return client::Fail(
          error, client::ClientStatus::kLocalIo,
          "cannot read the password file " + password_file + ": " + client::ErrnoText(errno));
    }
    // Only the first line is used. An empty file gives an empty password, and the call still
    // succeeds.
    std::getline(in, line);
  } else {
    // Opens /dev/tty rather than using stdin, so the prompt still works when stdin is redirected.
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) {
      return client::Fail(error, client::ClientStatus::kUsage,
                          "no password: give --password-file FILE or run veld on a terminal");
    }
    termios saved{};
    // When the device is not a terminal (tcgetattr fails), the line is still read, but echo stays
    // on.
    const bool have_term = tcgetattr(tty, &saved) == 0;
    if (have_term) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(tty, TCSANOW, &quiet);
    }
    const std::string ask = prompt + ": ";
    (void)!write(tty, ask.data(), ask.size());
    char ch = 0;
    while (read(tty, &ch, 1) == 1 && ch != '\n') line += ch;
    // Echo is restored first, then a newline is written, because the Enter key was not echoed.
    if (have_term) tcsetattr(tty, TCSANOW, &saved);
    (void)!write(tty, "\n", 1);
    close(tty);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  *password = line;
  return true;
}

// 1023 prints as "1023 B", and 1536 as "1.5 KiB". GiB is the largest unit, so 5 TiB prints as
// "5120.0 GiB".
std::string SizeText(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof(buf), "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buf, sizeof(buf), "%.1f %s", value, units[unit]);
  }
  return buf;
}

void ProgressBar::Update(uint64_t done, uint64_t total) {
  if (!enabled_) return;
  constexpr int kWidth = 30;
  if (total > 0) {
    // Progress in tenths of a percent, clamped at 1000 once done reaches total. For done 512 and
    // total 2048, permille is 250, fill is 250*30/1000 = 7 marks, and 25% is shown.
    const int permille = static_cast<int>(done >= total ? 1000 : done * 1000 / total);
    // Redraws only when the permille changes, so many small updates cost one write each 0.1%.
    if (permille == last_permille_) return;
    last_permille_ = permille;
    const int fill = permille * kWidth / 1000;
    std::fprintf(stderr, "\r%s [%s%s] %3d%% %s / %s", label_.c_str(),
                 std::string(static_cast<size_t>(fill), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - fill), ' ').c_str(), permille / 10,
                 SizeText(done).c_str(), SizeText(total).c_str());
  } else {
    // With an unknown total, the first call always draws; after that it redraws only once done has
    // grown by 256 KiB.
    if (drawn_ && done - last_done_ < (256u << 10)) return;
    last_done_ = done;
    std::fprintf(stderr, "\r%s %s", label_.c_str(), SizeText(done).c_str());
  }
  std::fflush(stderr);
  drawn_ = true;
}

// Resetting drawn_ means that a second Finish, such as the destructor's after an explicit call,
// prints no extra newline.
void ProgressBar::Finish() {
  if (enabled_ && drawn_) {
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  drawn_ = false;
}

}  // namespace veld::cli
