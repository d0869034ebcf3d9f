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
// SciPy's warning that the exact p-value failed and the asymptotic one stands instead.
void warn_ks_exact_failed();

// The built-in measures, recognised by identity with the objects registered at import: a scan
// computes these from one shared preparation per column pair instead of calling them.
enum class Builtin { none, psi, jensen_shannon, kolmogorov_smirnov, earth_mover_distance, jensen_shannon_distance,
                     kl_divergence };
Builtin builtin_of(py::handle measure);
// The name a built-in measure reports with its value (its function's __name__).
py::object builtin_name(Builtin kind);
}
