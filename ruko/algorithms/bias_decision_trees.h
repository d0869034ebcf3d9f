// ruko.algorithms.bias_decision_trees: the proxy, correlation and skew root-cause trees on the
// segment-tree engine over in-memory tables.
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::bias_decision_trees {
void publish(py::module_ m);
}
