// Growth of the bias-issue trees (proxy, correlation, skew) over a table prepared once: category
// codes for the columns split on levels, floats with a presorted row order for those split on
// thresholds. Nodes are grown depth first with an explicit work stack, so a deep tree never nests
// calls; every node's score, split and children follow the node-by-node definition of the trees.
//
// Scores are computed from per-side statistics gathered in one pass per candidate column: sums
// for Pearson's coefficient, count tables for Cramer's V, group counts for the skew. Rank-biserial
// scores gather the side's values and call the measure kernel.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruko::kernels {

enum class SplitKind { none, categorical, continuous };
enum class TreeKind { proxy, correlation, skew };
enum class PairMeasure { pearson, cramers_v, rank_biserial };

struct TreeColumn {
    SplitKind split = SplitKind::none;
    const std::int64_t *codes = nullptr;  // categorical: codes by first appearance, -1 missing
    std::size_t categories = 0;
    const double *values = nullptr;       // continuous: values, NaN missing
    std::vector<std::uint32_t> order;     // continuous: non-missing rows, ascending by value
};

// One variable of the measure's pair: codes (Cramer's V, the category side of rank-biserial) or
// real values (Pearson, the value side of rank-biserial).
struct PairVariable {
    const std::int64_t *codes = nullptr;
    std::size_t categories = 0;
    const double *values = nullptr;
};

struct TreeSpec {
    TreeKind kind = TreeKind::skew;
    std::size_t rows = 0;
    std::vector<TreeColumn> columns;
    double threshold = 0.5;
    double min_samples = 2;
    long long max_depth = -1;
    // proxy and correlation: measure(first, second) over the rows of a set.
    PairMeasure measure = PairMeasure::pearson;
    PairVariable first, second;
    // correlation and skew: group membership per row; skew: positive outcome per row.
    const std::uint8_t *privileged = nullptr;
    const std::uint8_t *unprivileged = nullptr;
    const std::uint8_t *positive = nullptr;
};

struct GrownNode {
    int parent = -1;
    int depth = 0;
    std::vector<std::uint32_t> rows;  // ascending
    double score = 0.0;
    bool grown = false;               // build was true for this node
    // Result of the split search (set when the node was not a leaf).
    bool searched = false;
    double split_score = 0.0;
    int split_column = -1;            // -1: no candidate won
    std::vector<std::int64_t> split_codes;  // categorical winner: codes in first-appearance order
    double split_value = 0.0;               // continuous winner: the threshold
    // How this node was made from its parent: operator and item.
    enum class Op { root, le, gt, eq } op = Op::root;
    std::int64_t item_code = -1;  // eq: the item's code (-1: missing value)
    std::vector<int> children;
};

// Grows the whole tree over all rows; node 0 is the root, children follow depth first.
std::vector<GrownNode> grow_issue_tree(const TreeSpec &spec);

// Scores used by the trees, exposed for the node operations: the node score of `rows`.
double node_score(const TreeSpec &spec, const std::vector<std::uint32_t> &rows);

}  // namespace ruko::kernels
