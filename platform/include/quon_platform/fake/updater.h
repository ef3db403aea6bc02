// An updater for tests whose check, download and install answer what the test scripted, and which records
// what it was asked.
#pragma once

#include <mutex>

#include "quon_platform/updater.h"

namespace quon_platform::updater {

class FakeUpdater final : public Updater {
 public:
  using CheckResult = std::expected<std::optional<Update>, std::string>;
  using DownloadResult = std::expected<std::vector<std::uint8_t>, std::string>;
  using InstallResult = std::expected<void, std::string>;

  // Until scripted: no update, an empty payload, a successful install.
  void script_check(CheckResult result);
  void script_download(DownloadResult result);
  void script_install(InstallResult result);

  CheckResult check() override;
  DownloadResult download(const Update& update) override;
  InstallResult install(const Update& update, std::span<const std::uint8_t> bytes) override;

  int checks() const;
  int downloads() const;
  // The payloads handed to install, in order.
  std::vector<std::vector<std::uint8_t>> installed() const;

 private:
  mutable std::mutex mutex_;
  CheckResult check_ = std::optional<Update>{};
  DownloadResult download_ = std::vector<std::uint8_t>{};
  InstallResult install_;
  int checks_ = 0;
  int downloads_ = 0;
  std::vector<std::vector<std::uint8_t>> installed_;
};

// A builder that hands out `updater` every time and keeps the settings it was given in `seen`.
Builder fake_builder(std::shared_ptr<FakeUpdater> updater,
                     std::shared_ptr<std::vector<Settings>> seen = nullptr);

}  // namespace quon_platform::updater
