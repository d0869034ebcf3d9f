// ruko.algorithms.metric_dataset_decision_tree: the model-metric root-cause tree over a dataset's
// validation rows (published by the package as RukoMetricDecisionTreeDataset).
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::metric_dataset_decision_tree {
void publish(py::module_ m);
}
