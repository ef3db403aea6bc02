// Read-only access to the system's settings registry, where the microphone consent lives on Windows.
// Linux keeps no such consent store: its registry reports no value for every key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quon_platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

struct RegistryValue {
  enum class Type { Text, ExpandableText, Number, Other };
  Type type = Type::Text;
  std::string text;  // for the text types
};

class Registry {
 public:
  virtual ~Registry() = default;

  // The value `name` under `key` (a path with "\" separators), or nothing when the key or the value is
  // missing or cannot be read.
  virtual std::optional<RegistryValue> read(RegistryRoot root, std::string_view key,
                                            std::string_view name) const = 0;
};

// The system's registry.
std::unique_ptr<Registry> system_registry();

}  // namespace quon_platform
