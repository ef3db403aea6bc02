// Whole files for tests: what one holds, and writing one (with the folders above it).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quon_test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file with `bytes`, making the folders above it first.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quon_test
