/*
 * Answers every location request with a fixed "unsupported" error object.
 */
#include "quon_desktop_lib/location.h"

namespace quon_desktop_lib::location {

quon_platform::Json now() {
  return quon_platform::Json{{"error", "unsupported"}};
}

}  // namespace quon_desktop_lib::location
