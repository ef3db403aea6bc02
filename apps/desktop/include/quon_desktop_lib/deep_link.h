// The deep-link plug-in: the link schemes registered with the system at every start, the current link,
// and the hand-over of links given to a second start.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon_desktop_lib/app.h"

namespace quon_desktop_lib::deep_link {

// Registers one scheme as handled by this program; the error is the system's text.
using Registrar = std::function<std::expected<void, std::string>(std::string_view scheme)>;

struct DeepLink {
  static constexpr std::string_view type_path = "quon_desktop_lib::deep_link::DeepLink";

  DeepLink(std::vector<std::string> link_schemes, Registrar scheme_registrar)
      : schemes(std::move(link_schemes)), registrar(std::move(scheme_registrar)) {}

  const std::vector<std::string> schemes;
  const Registrar registrar;
  std::mutex mutex;
  std::optional<std::vector<std::string>> current;  // the links of the last hand-over
};

// The program's own arguments (argv without the program path): a single link of a configured scheme
// becomes the current link and goes to the pages as "deep-link://new-url" with a list holding it. Returns
// whether the arguments were taken.
bool handle_arguments(App& app, const std::vector<std::string>& arguments);

// Registers every configured scheme in order; stops at the first failure and returns its text.
std::expected<void, std::string> register_schemes(DeepLink& plugin);

// The answer of `plugin:deep-link|get_current`: the list of current links, or null.
quon_platform::Json current(App& app);

}  // namespace quon_desktop_lib::deep_link
