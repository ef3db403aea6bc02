// A second start of the program: its arguments go to the deep-link plug-in, then `main` comes forward.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quon_desktop_lib/app.h"

namespace quon_desktop_lib {

// `arguments` without the program path. Runs on the main thread.
void on_second_instance(App& app, const std::vector<std::string>& arguments,
                        const std::filesystem::path& cwd);

}  // namespace quon_desktop_lib
