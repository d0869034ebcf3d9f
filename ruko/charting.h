// ruko.charting: data profiles and summary histograms, stored once per dataset content hash.
#pragma once
#include "ruko/support/support.h"

namespace ruko::charting {
void publish(py::module_ m);
}
