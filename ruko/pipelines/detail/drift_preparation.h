// The shared preparation of the drift scans: each column pair is read once (numbers zero-copy,
// text coded once per dataset and kept on it), its breakpoints, histograms and the
// Kolmogorov-Smirnov statistic computed once, all pairs in parallel without the interpreter
// lock. The built-in measures read their values from it; any other measure is called as
// written. A pair the preparation does not cover (missing values, other element types, a
// dataset whose reading methods are overridden) is left to the measures' own calls.
#pragma once
#include <optional>
#include <vector>

#include "kernels/drift_scan.h"
#include "ruko/drift_measures.h"
#include "ruko/support/support.h"

namespace ruko::pipelines::drift_preparation {

using drift_measures::builtin_name;
// Per measure of a scan: the built-in whose value is read from the preparation, or nothing.
using Plan = std::vector<std::optional<kernels::DriftMeasure>>;

// For each measure of `measures`: the built-in it is when its value may be read from the
// preparation (no binner or handler registered for `sample_type`, no keyword of `kwargs` that
// changes its call), else nothing.
Plan measure_plan(py::handle measures, py::handle kwargs, py::handle sample_type);

// Whether a dataset's columns, counts and statistics are the pandas dataset's own (no method
// overridden), so that they may be read directly.
bool reads_natively(py::handle dataset);

// One column pair to prepare.
struct PairRequest {
    py::object base_values, comparison_values;  // the columns as the datasets return them
    py::object name;                            // the column's name (the key of kept codes)
    bool categorical = false;
};

struct PreparedPair {
    bool prepared = false;  // false: left to the measures' own calls
    bool categorical = false;
    size_t na = 0, nb = 0;
    kernels::RealPreparation real;
    kernels::CategoryCounts counts;
    double ks = 0;          // the Kolmogorov-Smirnov statistic
    double ks_pvalue = 0;   // and its p-value
    bool ks_exact_failed = false;  // the exact p-value failed: the asymptotic one stands, with a warning
};

// Prepares every pair, in parallel. `rows` is Scott's row count (both datasets' sample counts);
// `binned` and `ks` say which parts the measures need.
std::vector<PreparedPair> prepare(py::object base, py::object comparison, std::vector<PairRequest> &pairs, double rows,
                                  bool binned, bool ks);

// The value of a built-in measure from a prepared pair, as the measure's own call returns it.
py::object builtin_value(kernels::DriftMeasure kind, const PreparedPair &pair);

// The breakpoints of a prepared real pair as the measures receive them.
py::object edges_of(const PreparedPair &pair);

// One outlier must not ask for millions of edges: past this many bins the width grows instead.
constexpr long kMaxBins = 1000;

}  // namespace ruko::pipelines::drift_preparation
