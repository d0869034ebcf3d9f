// ruko.algorithms.drift_decision_tree: the drift root-cause tree over two in-memory tables
// (published by the package as RukoDriftDecisionTreePandas).
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::drift_decision_tree {
void publish(py::module_ m);
}
