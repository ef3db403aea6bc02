// What the program's commands and tasks need beyond the shell interface itself: the shared async run time
// (its task pool and its pool for blocking jobs) and the audio device layer. Start-up registers one
// `AppServices` before the shell runs; the run time and the device layer outlive every lookup.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "quon_base/runtime.h"
#include "quon_desktop_lib/upload.h"
#include "quon_platform/audio.h"

namespace quon_desktop_lib::app_services {

struct AppServices {
  static constexpr std::string_view type_path = "quon_desktop_lib::app_services::AppServices";

  AppServices(quon_base::runtime::Executor task_executor, quon_base::runtime::Executor blocking_executor,
              std::shared_ptr<quon_platform::audio::Host> audio_host)
      : tasks(std::move(task_executor)),
        blocking(std::move(blocking_executor)),
        audio(std::move(audio_host)) {}

  quon_base::runtime::Executor tasks;     // async commands and other tasks
  quon_base::runtime::Executor blocking;  // folder walks, device listings
  std::shared_ptr<quon_platform::audio::Host> audio;
  // The upload bookkeeping's calls that the pages make one after another (what waits, the state, the
  // pieces) run on the blocking pool one at a time, in the order they came, as they would on the main
  // thread. A queue of its own rather than a strand, which must not outlive the run time.
  struct OrderedCalls {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    bool running = false;  // a job of the pool is taking them
  };
  std::shared_ptr<OrderedCalls> upload_calls = std::make_shared<OrderedCalls>();
  // What the waiting and kept lists remember of each recording folder between calls.
  std::shared_ptr<upload::ListingMemory> listings = std::make_shared<upload::ListingMemory>();
};

}  // namespace quon_desktop_lib::app_services
