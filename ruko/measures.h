// ruko.measures: the Measure record, the correlation measure registry with its registration
// wrapper, and the six built-in correlation measures.
#pragma once
#include "ruko/support/support.h"

namespace ruko::measures {
void publish(py::module_ m);
}
