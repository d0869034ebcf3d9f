// ruko.algorithms.concept_drift_decision_tree: the concept-drift root-cause tree over two
// in-memory tables, which scores a segment by how far the target's distribution given a
// feature's class moves between the base and the comparison rows.
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::concept_drift_decision_tree {
void publish(py::module_ m);
}
