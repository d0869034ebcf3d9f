// ruko.algorithms.abstract_dataset_decision_tree: the segment-tree engine over datasets, whose
// nodes are condition texts the dataset evaluates: SplitMode, TreeNode, BaseDecisionTree and
// RukoBaseDecisionTree.
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::abstract_dataset_decision_tree {
void publish(py::module_ m);
}
