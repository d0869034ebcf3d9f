// ruko.algorithms.metric_decision_tree: the model-metric root-cause tree over in-memory tables
// (published by the package as RukoMetricDecisionTreePandas).
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::metric_decision_tree {
void publish(py::module_ m);
}
