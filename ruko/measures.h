// ruko.measures: the Measure record, the correlation measure registry with its registration
// wrapper, and the six built-in correlation measures.
#pragma once
#include "ruko/support/support.h"

namespace ruko::measures {
void publish(py::module_ m);
// A published name of the module (a built-in measure, the registry), looked up once per process.
inline py::object measure(const char *name) { return support::cached_attr("ruko.measures", name); }
}
