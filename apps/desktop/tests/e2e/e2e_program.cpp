// The program exactly as `run` runs it, except that WebKitWebDriver may drive its windows and its pages may
// reach the local test service they were built against (QUON_E2E_SERVICE: its web and socket addresses).
// Only the end-to-end test starts it: `scripts/run` never builds it.
#include "quon_desktop_linux/run.h"

int main(int argc, char** argv) {
  quon_desktop_lib::RunHooks hooks;
  hooks.connect_source = QUON_E2E_SERVICE;
  hooks.allow_automation = true;
  return quon_desktop_lib::run(argc, argv, std::move(hooks));
}
