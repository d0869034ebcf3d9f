// ruko.metrics: the accuracy and bias metric registries with their built-in metrics, the
// comparison of a metric between the privileged and the unprivileged group, and the
// individual fairness metrics.
#pragma once
#include "ruko/support/support.h"

namespace ruko::metrics {
void publish(py::module_ m);
// A published name of the module (a built-in metric, a registry), looked up once per process.
inline py::object metric(const char *name) { return support::cached_attr("ruko.metrics", name); }
}
