#include "quon_test/temp_folder.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace quon_test {

TempFolder::TempFolder(std::string_view tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("quon-" + std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Tests may have made parts of it unreadable or left mounts behind; what cannot go stays.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quon_test
