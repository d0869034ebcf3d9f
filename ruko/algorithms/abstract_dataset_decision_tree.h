// ruko.algorithms.abstract_dataset_decision_tree: the segment-tree engine over datasets, whose
// nodes are condition texts the dataset evaluates: SplitMode, TreeNode, BaseDecisionTree and
// RukoBaseDecisionTree.
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::abstract_dataset_decision_tree {
void publish(py::module_ m);
// The positions in the dataset's segment table of the rows meeting `condition` (all rows for None
// or the empty condition), as the engine's native search reads a node; None for a dataset that
// is not backed by a table.
py::object segment_rows(py::handle dataset, py::handle seg, py::handle condition);
}
