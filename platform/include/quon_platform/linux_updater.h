// The updater on Linux: the manifest and payload over libcurl, the signature check of update_signature.h,
// and an installer that puts the payload in place of the running program's file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "quon_platform/update_signature.h"
#include "quon_platform/updater.h"

namespace quon_platform::updater {

struct LinuxOptions {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::uint64_t max_bytes = kMaxPayloadBytes;
  std::filesystem::path program;  // the file an install replaces
};

// This program's file, read from /proc/self/exe on the first call; start-up calls it before anything can
// replace the file. Empty when the link cannot be read.
const std::filesystem::path& program_file();

std::expected<std::shared_ptr<Updater>, std::string> make_linux_updater(const Settings& settings,
                                                                        const LinuxOptions& options);

// Whether `url` parses as a URL (placeholders may stay in it); the parser's message otherwise.
std::expected<void, std::string> parse_url(const std::string& url);

// A builder of Linux updaters that install over `program_file()`.
Builder linux_builder();

// Restarts this program: executes `program` with the arguments the process was started with. Returns only
// when that fails, with the system's text.
std::string exec_program(const std::filesystem::path& program);

}  // namespace quon_platform::updater
