// ruko.drift_measures: the DriftMeasure record, the drift and concept-drift registries, the
// wrappers that register a function of two samples (optionally binning them first) and the
// built-in measures.
#pragma once
#include "ruko/support/support.h"

namespace ruko::drift_measures {
void publish(py::module_ m);
}
