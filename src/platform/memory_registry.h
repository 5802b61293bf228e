// An in-memory Registry for tests of the code that reads and writes settings: values
// live in the object, with switches that make opening the key or writing fail. Keys
// share the registry's values (a key may outlive the registry). Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/registry.h"

namespace veld::platform {

class MemoryRegistry final : public Registry {
 public:
  MemoryRegistry();
  ~MemoryRegistry() override;
  MemoryRegistry(const MemoryRegistry&) = delete;
  MemoryRegistry& operator=(const MemoryRegistry&) = delete;

  // A key on the shared values; null while create_fails is set.
  std::unique_ptr<RegistryKey> CreateKey() override;

  // While set, CreateKey returns null (a registry that cannot be opened).
  void set_create_fails(bool fails);
  // While set, SetString and SetDword return kError and change nothing.
  void set_writes_fail(bool fails);

  // Stores raw bytes of any type, for values a test needs with an odd stored size
  // (a text without terminator, a 2-byte number). Ignores the switches.
  void Put(std::string_view name, RegType type, std::string_view bytes);
  // Removes a value; no effect when there is none.
  void Erase(std::string_view name);
  // Number of successful SetString/SetDword calls so far.
  int write_count() const;

  struct State;  // the values and switches; defined in the .cc

 private:
  // Shared with every key handed out, which may outlive this object.
  std::shared_ptr<State> state_;
};

std::unique_ptr<MemoryRegistry> NewMemoryRegistry();

}  // namespace veld::platform
