// ruko.algorithms.metric_decision_tree: the model-metric root-cause tree over in-memory tables
// (published by the package as RukoMetricDecisionTreePandas).
#pragma once
#include <cstdint>
#include <vector>

#include "ruko/support/support.h"

namespace ruko::algorithms::metric_decision_tree {
void publish(py::module_ m);

// The rows a metric tree scores, all of them, as its per-call scoring hands them to the metric.
struct MetricRows {
    py::object metric;
    bool gap = false;                   // scored through metric_diff
    py::object data;                    // the features the metric is called with (read by individual_fairness)
    py::object data_type;               // the type of the `data` the metric is called with
    py::object pred, label, protected_values;
    py::object privileged, unprivileged, positive, negative;
};
// The native declaration ("model", capsule) of the metric's side scores over these rows when the
// metric is a built-in one (accuracy, the rates, demographic parity and the equalised-odds and
// opportunity halves from confusion counts; individual_fairness from a neighbour search; plain or
// through metric_diff) and no calculation handler takes its place; None otherwise, which leaves
// the tree to call the metric per side.
py::object metric_sides(const MetricRows &rows);
// The metric over `rows` (ascending positions among the `total_rows` rows a declaration of
// metric_sides was made from) by the declared model, as a float64 equal to the metric's call over
// them; null where the kernel leaves it to that call.
py::object declared_rows_score(py::handle declared, const std::vector<std::int64_t> &rows, size_t total_rows);
}  // namespace ruko::algorithms::metric_decision_tree
