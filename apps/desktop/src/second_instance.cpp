#include "quon_desktop_lib/second_instance.h"

#include "quon_desktop_lib/deep_link.h"

namespace quon_desktop_lib {

void on_second_instance(App& app, const std::vector<std::string>& arguments, const std::filesystem::path&) {
  (void)deep_link::handle_arguments(app, arguments);
  const auto main = app.windows.window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace quon_desktop_lib
