// ruko.metrics: the accuracy and bias metric registries with their built-in metrics, the
// comparison of a metric between the privileged and the unprivileged group, and the
// individual fairness metrics.
#pragma once
#include "ruko/support/support.h"

namespace ruko::metrics {
void publish(py::module_ m);
// A published name of the module (a built-in metric, a registry), looked up once per process.
inline py::object metric(const char *name) { return support::cached_attr("ruko.metrics", name); }
// The indices of the 10 nearest rows of `features` (rows x columns) in the standardised feature
// space, as individual_fairness finds them, for the rows at the positions `query` (all rows for
// None): a row's neighbours do not depend on which other rows are asked about.
py::object nearest_rows(py::handle features, py::handle query);
}
