// ruko.drift_measures: the DriftMeasure record, the drift and concept-drift registries, the
// wrappers that register a function of two samples (optionally binning them first) and the
// built-in measures.
#pragma once
#include <optional>

#include "kernels/measure_kinds.h"
#include "ruko/support/support.h"

namespace ruko::drift_measures {
void publish(py::module_ m);
// The p-value of SciPy's two-sided two-sample Kolmogorov-Smirnov test (automatic method) for
// the statistic d of samples of n1 and n2 values.
double ks_two_sided_pvalue(double d, size_t n1, size_t n2);
// SciPy's warning that the exact p-value failed and the asymptotic one stands instead.
void warn_ks_exact_failed();

// The built-in measure `measure` is, recognised by identity with the objects registered at import
// (a scan computes these from one shared preparation per column pair instead of calling them);
// nothing for any other callable or a built-in of the other kind.
std::optional<kernels::DriftMeasure> builtin_drift_measure(py::handle measure);
std::optional<kernels::ConceptMeasure> builtin_concept_measure(py::handle measure);
// The name a built-in measure reports with its value (its function's __name__).
py::object builtin_name(kernels::DriftMeasure kind);
py::object builtin_name(kernels::ConceptMeasure kind);
}
