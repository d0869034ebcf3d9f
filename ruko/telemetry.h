// ruko.telemetry: anonymous usage reports, sent only when the user has opted in.
#pragma once
#include "ruko/support/support.h"

namespace ruko::telemetry {
void publish(py::module_ m);
}
