// A fresh folder for one test, removed with everything in it when the handle goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace quon_test {

class TempFolder {
 public:
  // Makes <system temporary folder>/quon-<tag>-XXXXXX; throws std::runtime_error when it cannot.
  explicit TempFolder(std::string_view tag = "test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quon_test
