// The growth of a segment tree: nodes hold their rows and, per continuous column, their rows in
// value order (the table's own at the root, each child's partitioned stably from its parent's),
// and the tree grows level by level, every (node, column) search a task of its own on the one
// thread pool, so small nodes keep the workers busy as well as large ones. What differs between
// trees is data and two functions: the tree's rule (GrowthRule) and its scores (GrowthScores).
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kernels/split_search.h"

namespace ruko::kernels {

// One node of a grown tree.
struct GrownNode {
    int parent = -1;
    int depth = 0;
    std::vector<std::uint32_t> rows;  // ascending
    double score = 0.0;
    // The search's result (set when the node was searched): the winning column (index into the
    // growth's columns, -1 none), its values (categorical) or threshold.
    bool searched = false;
    int split_column = -1;
    std::vector<std::int64_t> split_codes;
    double split_value = 0.0;
    // The first of the node's rows whose value in the split column is missing (-1: none): the
    // missing item is that row's own value, which the tree reads where it makes the item.
    std::int64_t missing_row = -1;
    // How the node was made from its parent: "<=", ">" or "==" the item's code (-1 missing).
    enum class Op { root, le, gt, eq } op = Op::root;
    std::int64_t item_code = -1;
    std::vector<int> children;
    // With the rule's ScoreRule::trace: each column's result as the search found it, its record
    // of every candidate included.
    std::vector<ColumnResult> columns;
};

// The tree's scores: a node's own score over its rows, and the side model that scores the
// candidates of a node's search (it may read the node's rows, as a model centred on the node's
// means does). Called from worker threads: both must only read shared data.
class GrowthScores {
  public:
    virtual ~GrowthScores() = default;
    virtual double node_score(const std::vector<std::uint32_t> &rows) const = 0;
    virtual std::unique_ptr<SideModel> side_model(const std::vector<std::uint32_t> &rows) const = 0;
};

// The tree's rule as data: how candidates score and combine (`search`, its model set per node),
// the node template of its threshold preset (the flags of SplitNode; rows and orders are filled
// per node), the floor and the depth limit, and the score above which a node is a leaf.
//
// A node is searched when it holds at least `min_samples` rows and does not score above
// `leaf_above`; a searched node splits on the first column with the best candidate unless it is
// too small or too deep, scores infinity, or its best candidate scores 0. A continuous split makes
// the "<=" and ">" children (a missing value belongs to neither); a split into all values makes
// one "==" child per value, the missing value's child holding no row.
struct GrowthRule {
    ScoreRule search;
    SplitNode node_template;
    double min_samples = 2;
    long long max_depth = -1;
    double leaf_above = std::numeric_limits<double>::infinity();
};

// Grows the tree over `rows` rows from the root of all rows; node 0 is the root, every child
// follows its parent.
std::vector<GrownNode> grow(const std::vector<SplitColumn> &columns, std::size_t rows, const GrowthRule &rule,
                            const GrowthScores &scores);

}  // namespace ruko::kernels
