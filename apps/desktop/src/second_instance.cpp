#include "quon_desktop_lib/second_instance.h"

#include "quon_desktop_lib/deep_link.h"

namespace quon_desktop_lib {

namespace {

constexpr std::string_view kTarget = "quon_desktop_lib::second_instance";

}  // namespace

void on_second_instance(App& app, const std::vector<std::string>& arguments, const std::filesystem::path&) {
  // A second start without a link is an ordinary one: whether a link was taken needs no trace.
  deep_link::handle_arguments(app, arguments);
  const auto main = app.windows.window("main");
  if (!main) return;
  // Each step's failure passes without a word (one debug line for whoever looks); the next still runs.
  constexpr auto quiet = quon_base::log::Level::Debug;
  log_window_failure(kTarget, "main", "unminimize", main->unminimize(), quiet);
  log_window_failure(kTarget, "main", "show", main->show(), quiet);
  log_window_failure(kTarget, "main", "set_focus", main->set_focus(), quiet);
}

}  // namespace quon_desktop_lib
