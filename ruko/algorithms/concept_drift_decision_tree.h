// ruko.algorithms.concept_drift_decision_tree: the concept-drift root-cause tree over two
// in-memory tables, which scores a segment by how far the target's distribution given a
// feature's class moves between the base and the comparison rows.
#pragma once
#include "kernels/root_cause_scores.h"
#include "ruko/support/support.h"

namespace ruko::algorithms::concept_drift_decision_tree {
void publish(py::module_ m);
// Writes the conditional tables a side's score writes, from the side's statistics under `model`.
void log_side_tables(py::handle self, const kernels::ConceptDriftSides &model, const double *stats);
}
