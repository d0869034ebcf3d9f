// ruko.algorithms.abstract_decision_tree: the segment-tree engine over in-memory tables, whose
// nodes hold boolean row masks: TreeNode, BaseDecisionTree and RukoBaseDecisionTree.
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::abstract_decision_tree {
void publish(py::module_ m);
}
