// Linux keeps no capability consent store: every read reports no value, so nothing counts as denied.
#include "quon_platform/registry.h"

namespace quon_platform {

namespace {

class NoRegistry : public Registry {
 public:
  std::optional<RegistryValue> read(RegistryRoot, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<Registry> system_registry() {
  return std::make_unique<NoRegistry>();
}

}  // namespace quon_platform
