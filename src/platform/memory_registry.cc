/*
 * Keeps registry values in memory behind the RegistryKey interface. Every MemoryKey from CreateKey
 * shares one State through a shared_ptr. A key's writes are therefore seen by every other key and
 * by the MemoryRegistry, and keys stay usable after the registry is destroyed. Two switches make
 * key creation or key writes fail. Put and Erase change values directly without counting as
 * writes, and write_count reports the successful key writes.
 */
#include "platform/memory_registry.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/reg_file.h"

namespace veld::platform {

struct MemoryRegistry::State {
  std::mutex mu;
  // All guarded by mu.
  std::vector<std::pair<std::string, RegValue>> values;
  // The two flags are the failure switches; writes counts only successful SetString and SetDword
  // calls.
  bool create_fails = false;
  bool writes_fail = false;
  int writes = 0;

  // REQUIRES: mu held.
  RegValue* Find(std::string_view name) {
    for (auto& [stored, value] : values) {
      // A linear scan in insertion order, matched by RegNamesEqual, so names it treats as equal
      // share one entry.
      if (RegNamesEqual(stored, name)) return &value;
    }
    return nullptr;
  }

  // REQUIRES: mu held.
  void Store(std::string_view name, RegValue value) {
    // Replacing keeps the first stored spelling of the name; only the value changes.
    if (RegValue* existing = Find(name)) {
      *existing = std::move(value);
    } else {
      values.emplace_back(std::string(name), std::move(value));
    }
  }
};

namespace {

class MemoryKey final : public RegistryKey {
 public:
  explicit MemoryKey(std::shared_ptr<MemoryRegistry::State> state) : state_(std::move(state)) {}

  RegStatus QueryValue(std::string_view name, RegType* type, void* data, uint32_t* size) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    const RegValue* value = state_->Find(name);
    if (value == nullptr) return RegStatus::kNotFound;
    return CopyRegValue(*value, type, data, size);
  }

  RegStatus SetString(std::string_view name, std::string_view text) override {
    // The text is checked here and the name in Write, so SetDword checks only the name.
    if (!RegTextStorable(text)) return RegStatus::kError;
    return Write(name, RegValue::Text(text));
  }

  RegStatus SetDword(std::string_view name, uint32_t value) override {
    return Write(name, RegValue::Dword(value));
  }

 private:
  RegStatus Write(std::string_view name, RegValue value) {
    if (!RegTextStorable(name)) return RegStatus::kError;
    std::lock_guard<std::mutex> lock(state_->mu);
    // The switch is read under the lock, so a failing write neither stores nor counts.
    if (state_->writes_fail) return RegStatus::kError;
    state_->Store(name, std::move(value));
    ++state_->writes;
    return RegStatus::kOk;
  }

  std::shared_ptr<MemoryRegistry::State> state_;
};

}  // namespace

MemoryRegistry::MemoryRegistry() : state_(std::make_shared<State>()) {}
MemoryRegistry::~MemoryRegistry() = default;

std::unique_ptr<RegistryKey> MemoryRegistry::CreateKey() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // With create_fails set, CreateKey returns null.
  if (state_->create_fails) return nullptr;
  return std::make_unique<MemoryKey>(state_);
}

void MemoryRegistry::set_create_fails(bool fails) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->create_fails = fails;
}

void MemoryRegistry::set_writes_fail(bool fails) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->writes_fail = fails;
}

void MemoryRegistry::Put(std::string_view name, RegType type, std::string_view bytes) {
  // Put stores raw bytes under any type and skips the name and text checks and the write counter,
  // so a test can plant values that key calls would refuse.
  RegValue value = RegValue::Binary(bytes);
  value.type = type;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->Store(name, std::move(value));
}

void MemoryRegistry::Erase(std::string_view name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& values = state_->values;
  // Only the first match is removed; Store keeps names unique, so there is at most one.
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (RegNamesEqual(it->first, name)) {
      values.erase(it);
      return;
    }
  }
}

int MemoryRegistry::write_count() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->writes;
}

std::unique_ptr<MemoryRegistry> NewMemoryRegistry() { return std::make_unique<MemoryRegistry>(); }

}  // namespace veld::platform
