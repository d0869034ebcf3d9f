// ruko.metrics: the accuracy and bias metric registries with their built-in metrics, the
// comparison of a metric between the privileged and the unprivileged group, and the
// individual fairness metrics.
#pragma once
#include "ruko/support/support.h"

namespace ruko::metrics {
void publish(py::module_ m);
}
