// The node loop of the segment trees (the two engines, over tables and over datasets, and the
// exploratory tree): nodes are expanded depth first through the tree's own operations
// (stop_split, find_best_split, create_split_node, ...), which a subclass may override, so each
// node's hooks run per node; the node's rows in value order pass to its children as the native
// search left them (native_split.h). What differs between the trees is data and a few functions
// (EngineGrowth).
#pragma once
#include <functional>
#include <optional>

#include "ruko/support/support.h"

namespace ruko::algorithms::growth {

// A node's best split as the engine's find_best_split gives it.
struct BestSplit {
    py::object feature, value, score;
    py::object left_score, right_score;  // set where the split carries its sides' scores
};

// The clauses of the two children of a split: their symbols, and the comparison functions of the
// `operator` module where the engine's children take them.
struct Clauses {
    const char *left, *right;
    const char *left_function, *right_function;
};

// How a node splits: its best split and its children's clauses.
struct NodeSplit {
    BestSplit best;
    Clauses clauses;
};

struct EngineGrowth {
    // Scores a node as it comes up for expansion (else its score is set before: the root's by the
    // engine, a child's from its split).
    bool score_when_expanded = false;
    // The parent's place in the tree's nodes: checked to be found (else past the end when missing).
    bool parent_must_be_found = false;
    // find_best_split's answer read into its parts (raising as unpacking it would).
    std::function<BestSplit(py::handle answer)> read_split;
    // The clauses for a split on `feature`, none for a feature of neither kind (the node stays a leaf).
    std::function<std::optional<Clauses>(py::handle feature)> clauses;
    // One child of `node` for the clause.
    std::function<py::object(py::handle node, const BestSplit &split, const char *symbol, const char *function)> child;
    // The child's rows in the row space of the tree's node orders; empty when the children's rows
    // are not the node's rows under each clause (the orders are then dropped).
    std::function<py::object(py::handle child)> ordered_rows;
    // The node's split by the tree's own steps, in place of the engine's (stop_split and
    // find_best_split of the tree on the node); none when the node stays a leaf.
    std::function<std::optional<NodeSplit>(py::handle node)> split;
    // Set for a tree whose nodes hold their children (no list of the tree's nodes): each child is
    // made and its subtree grown before its sibling is made, since a node's constructor scores it;
    // a child joins its parent once its subtree is grown. `child` may then return a null object
    // for a child the tree made and joined by a step of its own.
    std::function<void(py::handle parent, py::handle child)> join;
};

// Grows the tree from `root` (already in the tree's `nodes`).
void grow(py::handle self, py::object root, const EngineGrowth &engine);

}  // namespace ruko::algorithms::growth
