/*
 * Builds the tree breadth first: grow seeds the root, then repeats search_level and join_children
 * until no node is left to search. search_level works in parallel passes, each finished before the
 * next: prepare every node's inputs, search every column of every node, settle each node into its
 * children. After the root, only join_children appends to the node vector, and it does so outside
 * the parallel passes, which can therefore hold references into it. The child_of array is scratch
 * shared between levels and has to be all -1 whenever join_children is entered.
 */
#include "kernels/growth.h"

#include <algorithm>
#include <cmath>

#include "kernels/parallel.h"

namespace ruko::kernels {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A node waiting for its search, with its rows of each continuous column in value order.
struct PendingNode {
    // An index rather than a pointer, because the node vector may reallocate as children are
    // appended.
    int node;
    NodeOrders orders;
};

// Written as a negation, so a NaN score compares false and the node is still searched. A node of
// exactly min_samples rows qualifies.
bool searched_by(const GrowthRule &rule, const GrownNode &node) {
    return !(static_cast<double>(node.rows.size()) < rule.min_samples || node.score > rule.leaf_above);
}

// The first column with the highest score, -1 when no column had a candidate.
int winner_of(const ColumnResult *results, std::size_t width) {
    // The strict comparison below keeps the earlier column on a tie: scores 0.4, 0.7, 0.7 give
    // column 1.
    int best = -1;
    for (std::size_t c = 0; c < width; ++c)
        if (results[c].candidates && (best < 0 || results[c].best.score > results[static_cast<std::size_t>(best)].best.score))
            best = static_cast<int>(c);
    return best;
}

// The children of a node split on `col`, in order: "<=" then ">" for a threshold, one "==" per
// value of the split.
std::vector<GrownNode> children_of(const GrownNode &node, const SplitColumn &col) {
    // Reads split_codes and split_value, so settle must have stored them first. Rows are visited
    // in the parent's ascending order, which keeps each child's rows ascending too.
    std::vector<GrownNode> children;
    if (!col.categorical) {
        children.resize(2);
        children[0].op = GrownNode::Op::le;
        children[1].op = GrownNode::Op::gt;
        for (std::uint32_t r : node.rows) {
            double v = col.values[r];
            if (v <= node.split_value) children[0].rows.push_back(r);
            else if (v > node.split_value) children[1].rows.push_back(r);  // NaN: neither side
        }
        return children;
    }
    // Maps a category code to its child's index. Split codes 4, -1, 2 make children 0, 1, 2 with
    // slot[4] = 0 and slot[2] = 2; the missing code gets a child but no slot.
    std::vector<int> slot(col.categories, -1);
    for (std::int64_t code : node.split_codes) {
        GrownNode child;
        child.op = GrownNode::Op::eq;
        child.item_code = code;
        if (code >= 0) slot[static_cast<std::size_t>(code)] = static_cast<int>(children.size());
        children.push_back(std::move(child));
    }
    // Every non-missing code among the node's rows must appear in split_codes, since a slot still
    // at -1 would become a huge index.
    for (std::uint32_t r : node.rows) {
        std::int32_t code = col.codes[r];
        if (code >= 0) children[static_cast<std::size_t>(slot[static_cast<std::size_t>(code)])].rows.push_back(r);
    }
    return children;
}

// Records the node's search result and returns its children (none when it does not split).
std::vector<GrownNode> settle(GrownNode &node, int id, const ColumnResult *results, const std::vector<SplitColumn> &columns,
                              const GrowthRule &rule, const GrowthScores &scores) {
    // The winner is recorded before the stopping test, so a node that stays a leaf because of its
    // depth or score still reports its best split.
    int best = winner_of(results, columns.size());
    node.searched = true;
    node.split_column = best;
    if (rule.search.trace) node.columns.assign(results, results + columns.size());
    if (best < 0) return {};
    const ColumnResult &won = results[static_cast<std::size_t>(best)];
    const SplitColumn &col = columns[static_cast<std::size_t>(best)];
    node.split_codes = won.values;
    node.split_value = won.best.threshold;
    // A -1 among the split's values has to come with a row of this node that is missing in the
    // column, since the result of the row search is dereferenced directly. Rows ascend, so the
    // lowest such row is kept.
    if (std::find(node.split_codes.begin(), node.split_codes.end(), -1) != node.split_codes.end())
        node.missing_row = *std::find_if(node.rows.begin(), node.rows.end(), [&](std::uint32_t r) { return col.codes[r] < 0; });
    auto n = static_cast<double>(node.rows.size());
    // With max_depth 3, nodes at depth 3 are searched yet get no children; zero or a negative
    // value means no limit.
    bool stop = (rule.min_samples > 0 && n < rule.min_samples) || (rule.max_depth > 0 && node.depth >= rule.max_depth) ||
                node.score == kInf;
    if (stop || won.best.score == 0.0) return {};
    std::vector<GrownNode> children = children_of(node, col);
    for (GrownNode &child : children) {
        child.rows.shrink_to_fit();  // kept with the tree: no room left from growing
        child.parent = id;
        child.depth = node.depth + 1;
        child.score = scores.node_score(child.rows);
    }
    return children;
}

// Searches the nodes of one level, every (node, column) pair a task, and settles each node.
std::vector<std::vector<GrownNode>> search_level(std::vector<GrownNode> &nodes, const std::vector<PendingNode> &level,
                                                 const std::vector<SplitColumn> &columns, const GrowthRule &rule,
                                                 const GrowthScores &scores, std::size_t threads) {
    std::size_t count = level.size(), width = columns.size();
    // The vectors are sized up front so that each task writes only its own slot and the raw
    // pointers handed to rules and views stay valid through the search.
    std::vector<std::unique_ptr<SideModel>> models(count);
    std::vector<ScoreRule> rules(count, rule.search);
    std::vector<std::vector<std::int64_t>> rows64(count);
    std::vector<SplitNode> views(count, rule.node_template);
    for_tasks(count, threads, [&](std::size_t k) {
        const GrownNode &node = nodes[static_cast<std::size_t>(level[k].node)];
        models[k] = scores.side_model(node.rows);
        rules[k].model = models[k].get();
        rows64[k].assign(node.rows.begin(), node.rows.end());
        SplitNode &view = views[k];
        view.rows = rows64[k].data();
        view.count = rows64[k].size();
        view.step_rows = static_cast<double>(view.count);
        view.orders = level[k].orders.orders.data();
    });
    std::vector<ColumnResult> found(count * width);
    for_tasks(count * width, threads, [&](std::size_t task) {
        // Results lie node by node: with width 3, task 7 is node 2, column 1. settle relies on
        // this to read a node's columns as one contiguous run.
        std::size_t k = task / width, c = task % width;
        found[task] = search_column(columns[c], views[k], rules[k], rule.min_samples, c);
    });
    // The per-node rules and views point into these buffers, so neither may be used from here on;
    // settle takes the original rule instead.
    models.clear();
    rows64.clear();
    std::vector<std::vector<GrownNode>> made(count);
    for_tasks(count, threads, [&](std::size_t k) {
        int id = level[k].node;
        made[k] = settle(nodes[static_cast<std::size_t>(id)], id, &found[k * width], columns, rule, scores);
    });
    return made;
}

// The children join the tree; those that will be searched get their rows in value order from
// their parent's by a stable partition. Returns the next level.
std::vector<PendingNode> join_children(std::vector<GrownNode> &nodes, std::vector<PendingNode> &searched,
                                       std::vector<std::vector<GrownNode>> &made, const std::vector<SplitColumn> &columns,
                                       const GrowthRule &rule, std::vector<std::int32_t> &child_of, std::size_t threads) {
    std::size_t count = searched.size(), width = columns.size();
    std::vector<PendingNode> level;
    std::vector<std::vector<std::size_t>> next_of(count);  // per parent: its children's places in `level`
    for (std::size_t k = 0; k < count; ++k) {
        std::vector<int> ids;
        for (GrownNode &child : made[k]) {
            // Ids follow the order of the parents in the level, so the numbering does not depend
            // on which task finished first.
            auto id = static_cast<int>(nodes.size());
            ids.push_back(id);
            if (searched_by(rule, child)) {
                // Holds a place among this parent's searched children, not a place in the level.
                // One array serves all parents because the nodes of a level share no rows.
                for (std::uint32_t r : child.rows) child_of[r] = static_cast<std::int32_t>(next_of[k].size());
                next_of[k].push_back(level.size());
                level.push_back(PendingNode{id, NodeOrders(width)});
            }
            nodes.push_back(std::move(child));
        }
        // Looked up by index only now, since the appends above may have moved the nodes.
        nodes[static_cast<std::size_t>(searched[k].node)].children = std::move(ids);
    }
    for_tasks(count * width, threads, [&](std::size_t task) {
        std::size_t k = task / width, c = task % width;
        if (columns[c].categorical || next_of[k].empty()) return;
        std::vector<NodeOrders *> children;
        std::vector<std::size_t> capacity;
        for (std::size_t place : next_of[k]) {
            children.push_back(&level[place].orders);
            // The child's full row count is an upper bound, as rows missing in this column are
            // absent from its order.
            capacity.push_back(nodes[static_cast<std::size_t>(level[place].node)].rows.size());
        }
        partition_orders(searched[k].orders, c, child_of.data(), children, capacity.data());
        // Swapping with an empty vector releases the memory, which clear would keep.
        std::vector<std::uint32_t>().swap(searched[k].orders.owned[c]);  // its rows are the children's now
    });
    // Restores the all -1 state through the rows that were marked, so the cost follows the next
    // level's size and not the table's.
    for (const PendingNode &pending : level)
        for (std::uint32_t r : nodes[static_cast<std::size_t>(pending.node)].rows) child_of[r] = -1;
    return level;
}

}  // namespace

std::vector<GrownNode> grow(const std::vector<SplitColumn> &columns, std::size_t rows, const GrowthRule &rule,
                            const GrowthScores &scores) {
    std::size_t width = columns.size();
    std::vector<GrownNode> nodes(1);
    nodes[0].rows.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) nodes[0].rows[i] = static_cast<std::uint32_t>(i);
    nodes[0].score = scores.node_score(nodes[0].rows);
    std::vector<PendingNode> level(1);
    level[0].node = 0;
    level[0].orders = NodeOrders(width);
    // The root borrows the columns' own orders instead of copying them, so those must stay in
    // place until the root has been partitioned.
    for (std::size_t c = 0; c < width; ++c)
        if (!columns[c].categorical) level[0].orders.orders[c] = {columns[c].order, columns[c].non_missing};
    std::vector<std::int32_t> child_of(rows, -1);
    while (!level.empty()) {
        std::vector<PendingNode> searched;
        // This test matters for the root; join_children has already held every later node to it.
        for (PendingNode &work : level)
            if (searched_by(rule, nodes[static_cast<std::size_t>(work.node)])) searched.push_back(std::move(work));
        if (searched.empty()) break;
        std::size_t level_rows = 0;
        for (const PendingNode &work : searched) level_rows += nodes[static_cast<std::size_t>(work.node)].rows.size();
        std::size_t threads = threads_for(level_rows * width);
        std::vector<std::vector<GrownNode>> made = search_level(nodes, searched, columns, rule, scores, threads);
        level = join_children(nodes, searched, made, columns, rule, child_of, threads);
    }
    return nodes;
}

}  // namespace ruko::kernels
