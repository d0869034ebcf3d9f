// ruko.scans: read-only records of the scans stored for a snapshot.
#pragma once
#include "ruko/support/support.h"

namespace ruko::scans {
void publish(py::module_ m);
}
