// The device's location as the pages may ask for it. This system has no location source, so the answer
// is always that location is unsupported.
#pragma once

#include "quon_platform/shell.h"

namespace quon_desktop_lib::location {

// {"error":"unsupported"}: a successful answer, the same on every call.
quon_platform::Json now();

}  // namespace quon_desktop_lib::location
