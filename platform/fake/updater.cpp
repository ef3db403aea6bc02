/*
 * Plays back scripted results for checking, downloading and installing an update, while counting
 * the calls and keeping the installed bytes. A scripted result is returned again on each call
 * until another replaces it.
 */
#include "quon_platform/fake/updater.h"

namespace quon_platform::updater {

void FakeUpdater::script_check(CheckResult result) {
  const std::lock_guard lock(mutex_);
  check_ = std::move(result);
}

void FakeUpdater::script_download(DownloadResult result) {
  const std::lock_guard lock(mutex_);
  download_ = std::move(result);
}

void FakeUpdater::script_install(InstallResult result) {
  const std::lock_guard lock(mutex_);
  install_ = std::move(result);
}

FakeUpdater::CheckResult FakeUpdater::check() {
  const std::lock_guard lock(mutex_);
  ++checks_;
  return check_;
}

FakeUpdater::DownloadResult FakeUpdater::download(const Update&) {
  const std::lock_guard lock(mutex_);
  ++downloads_;
  return download_;
}

FakeUpdater::InstallResult FakeUpdater::install(const Update&, std::span<const std::uint8_t> bytes) {
  const std::lock_guard lock(mutex_);
  // The span is copied, as the caller's buffer may not outlive the call. It is recorded even if
  // the scripted result is a failure.
  installed_.emplace_back(bytes.begin(), bytes.end());
  return install_;
}

int FakeUpdater::checks() const {
  const std::lock_guard lock(mutex_);
  return checks_;
}

int FakeUpdater::downloads() const {
  const std::lock_guard lock(mutex_);
  return downloads_;
}

std::vector<std::vector<std::uint8_t>> FakeUpdater::installed() const {
  const std::lock_guard lock(mutex_);
  return installed_;
}

// Each call of the builder returns the same updater, whatever the settings. If `seen` is null, the
// settings are not recorded.
Builder fake_builder(std::shared_ptr<FakeUpdater> updater, std::shared_ptr<std::vector<Settings>> seen) {
  // Shared so that copies of the builder use one lock. It covers only the builder's own writes to
  // `seen`, so read that list once building is over.
  auto mutex = std::make_shared<std::mutex>();
  return [updater, seen,
          mutex](const Settings& settings) -> std::expected<std::shared_ptr<Updater>, std::string> {
    if (seen) {
      const std::lock_guard lock(*mutex);
      seen->push_back(settings);
    }
    return updater;
  };
}

}  // namespace quon_platform::updater
