#include "platform/profile_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/file_util.h"
#include "platform/socket.h"

// SimpleIni on bytes: no wide-character variant, no conversion of the GBK text.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace veld::platform {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const char* s) {
  std::string_view v(s);
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// Case-insensitive sections and keys; several keys of one name are kept (so the first
// one can win on reading, as on Windows); no multi-line values.
class Profile {
 public:
  Profile() : ini_(/*a_bIsUtf8=*/false, /*a_bMultiKey=*/true, /*a_bMultiLine=*/false) {
    ini_.SetSpaces(false);  // "key=value", as the Windows writer does
  }

  bool Load(std::string_view text) {
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
    return ini_.LoadData(text.data(), text.size()) == SI_OK;
  }

  CSimpleIniA& ini() { return ini_; }

 private:
  CSimpleIniA ini_;
};

// The file's content; false when it is missing, unreadable or larger than the limit.
bool ReadProfile(const std::string& path, std::string* text) {
  return ReadWholeFile(path, text, kProfileFileMaxSize);
}

// The value as the readers see it, or false when there is none.
bool LookUp(const char* section, const char* key, const std::string& path, std::string* value) {
  std::string text;
  return section != nullptr && key != nullptr && ReadProfile(path, &text) &&
         FindProfileValue(text, section, key, value);
}

// Comment lines after the last entry of the file, which SimpleIni would drop because
// they precede nothing; "" when there are none. A file of comments only is left to
// SimpleIni, which keeps it as the file's comment.
std::string TrailingComments(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  size_t keep_from = std::string_view::npos;
  for (size_t i = starts.size(); i-- > 0;) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    std::string_view line = text.substr(starts[i], end - starts[i]);
    size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) continue;
    if (line[first] != ';' && line[first] != '#') {
      if (keep_from == std::string_view::npos) return "";
      std::string tail(text.substr(keep_from));
      if (tail.back() != '\n') tail.push_back('\n');
      return tail;
    }
    keep_from = starts[i];
  }
  return "";
}

std::string ToCrlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool NamesWritable(const std::string& section, const char* key, const char* value) {
  if (HasLineBreak(section) || section.find(']') != std::string::npos) return false;
  if (key != nullptr) {
    std::string k = Trimmed(key);
    if (k.empty() || HasLineBreak(k) || k.find('=') != std::string::npos) return false;
    if (k.front() == '[' || k.front() == ';' || k.front() == '#') return false;
  }
  return value == nullptr || !HasLineBreak(value);
}

// Opens and flocks the file at `path` (creating it empty when missing), making sure
// the locked file is still the one at `path`: a writer that renamed a new file over
// it in the meantime has released a lock on a file nobody reads any more.
UniqueFd LockProfile(const std::string& path) {
  for (;;) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return fd;
    int rc;
    do {
      rc = flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return UniqueFd();
    struct stat locked {};
    struct stat current {};
    if (fstat(fd.get(), &locked) != 0) return UniqueFd();
    if (stat(path.c_str(), &current) == 0 && current.st_ino == locked.st_ino &&
        current.st_dev == locked.st_dev) {
      return fd;
    }
  }
}

}  // namespace

bool FindProfileValue(std::string_view text, const char* section, const char* key,
                      std::string* value) {
  Profile profile;
  if (!profile.Load(text)) return false;
  const char* found =
      profile.ini().GetValue(Trimmed(section).c_str(), Trimmed(key).c_str(), nullptr);
  if (found == nullptr) return false;
  std::string_view v(found);  // SimpleIni has removed the blanks around it
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  value->assign(v);
  return true;
}

size_t GetProfileString(const char* section, const char* key, const char* def, char* buffer,
                        size_t size, const std::string& path) {
  if (buffer == nullptr || size == 0) return 0;
  std::string value;
  if (!LookUp(section, key, path, &value)) {
    value = def != nullptr ? def : "";
    while (!value.empty() && value.back() == ' ') value.pop_back();
  }
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return n;
}

int GetProfileInt(const char* section, const char* key, int def, const std::string& path) {
  std::string value;
  if (!LookUp(section, key, path, &value) || value.empty()) return def;
  size_t i = 0;
  bool negative = false;
  if (value[0] == '+' || value[0] == '-') {
    negative = value[0] == '-';
    i = 1;
  }
  int64_t result = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    result = result * 10 + (value[i] - '0');
    if (result > static_cast<int64_t>(INT_MAX) + 1) break;  // saturates below
  }
  if (negative) result = -result;
  if (result > INT_MAX) return INT_MAX;
  if (result < INT_MIN) return INT_MIN;
  return static_cast<int>(result);
}

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const std::string& path) {
  if (section == nullptr) return false;
  const std::string sec = Trimmed(section);
  if (!NamesWritable(sec, key, value)) return false;

  UniqueFd lock = LockProfile(path);
  if (!lock.valid()) return false;
  struct stat st {};
  if (fstat(lock.get(), &st) != 0) return false;
  std::string text;
  // Refuses a file over the limit: rewriting it from what we could not read loses it.
  if (!ReadProfile(path, &text)) return false;

  Profile profile;
  if (!profile.Load(text)) return false;
  CSimpleIniA& ini = profile.ini();
  if (key == nullptr) {
    ini.Delete(sec.c_str(), nullptr);
  } else if (value == nullptr) {
    ini.Delete(sec.c_str(), Trimmed(key).c_str());
  } else if (ini.SetValue(sec.c_str(), Trimmed(key).c_str(), value, nullptr,
                          /*a_bForceReplace=*/true) < 0) {
    return false;
  }
  std::string out;
  if (ini.Save(out, /*a_bAddSignature=*/false) != SI_OK) return false;
  out += TrailingComments(text);

  bool bom = std::string_view(text).substr(0, kUtf8Bom.size()) == kUtf8Bom;
  size_t first_lf = text.find('\n');
  bool crlf = first_lf != std::string::npos && first_lf > 0 && text[first_lf - 1] == '\r';
  if (crlf) out = ToCrlf(out);
  if (bom) out.insert(0, kUtf8Bom);
  return WriteFileAtomically(path, out, st.st_mode & 07777);
}

}  // namespace veld::platform
