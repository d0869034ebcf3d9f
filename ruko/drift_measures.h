// ruko.drift_measures: the DriftMeasure record, the drift and concept-drift registries, the
// wrappers that register a function of two samples (optionally binning them first) and the
// built-in measures.
#pragma once
#include "ruko/support/support.h"

namespace ruko::drift_measures {
void publish(py::module_ m);
// The p-value of SciPy's two-sided two-sample Kolmogorov-Smirnov test (automatic method) for
// the statistic d of samples of n1 and n2 values.
double ks_two_sided_pvalue(double d, size_t n1, size_t n2);
}
