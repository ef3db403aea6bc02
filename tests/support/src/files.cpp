/*
 * Reads and writes whole files in binary mode, so line endings stay as they are; a bare file name
 * needs no folder made.
 */
#include "quon_test/files.h"

#include <fstream>
#include <sstream>

namespace quon_test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace quon_test
