// ruko.algorithms.drift_dataset_decision_tree: the drift root-cause tree over two datasets
// (published by the package as RukoDriftDecisionTreeDataset).
#pragma once
#include <functional>

#include "ruko/support/support.h"

namespace ruko::algorithms::drift_dataset_decision_tree {
void publish(py::module_ m);

// The split of a dataset-engine root-cause tree: the left condition and its complement under the
// node's condition, the node's rows counted once (the right count by subtraction), no side of
// fewer than 2 rows, the sides scored by `score` as `min_samples` asks, the four-item result the
// engine unpacks. `log_filters` adds the two "Filter = " lines of the drift tree. Shared with the
// metric tree over datasets.
py::object dataset_split(py::handle self, py::handle anode, py::handle value, py::handle feature, py::handle symbol,
                         bool log_filters, const std::function<py::object(py::handle)> &score);
}
