// Named threads. The full name is kept for logs (`current_name`); the kernel's copy, which tools such as
// top and gdb show, is cut to 15 bytes (its limit), never inside a UTF-8 character.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quon_base::thread {

// Starts a thread running `body` under `name` (empty: unnamed, like a plain std::thread). The error is the
// system's text when no thread could be created.
std::expected<std::thread, std::string> spawn(std::string name, std::move_only_function<void()> body);

// The full name of the calling thread; empty for threads not started by `spawn` or started unnamed.
const std::string& current_name();

// The name as the kernel keeps it: the longest prefix of at most 15 bytes that ends on a character boundary.
std::string kernel_name(std::string_view name);

}  // namespace quon_base::thread
