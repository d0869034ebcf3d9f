// The boundary between the segment trees and the split-search kernel: a tree's columns
// converted once (category codes in ascending value order, float64 values), the built-in side score a tree declares, and the search of one node.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "kernels/split_search.h"
#include "ruko/support/arrays.h"

namespace ruko::algorithms::native {

// A concrete tree declares its built-in score with a method `_native_split_score(self)` that
// returns None or a pair (scorer name, per-row values over all rows of the tree's data). The
// scorer "accuracy" scores a side by the mean of the rows' values (1 where the prediction equals
// the label), rounded as the accuracy metric rounds, with the metric tree's side rule (a side model
// like any other). The declaration holds only while no class below the
// declaring one overrides `score_split` and no class overrides the engine's own `hooks`; with
// debug logging on, the walk writes the per-candidate messages from the search's record of its
// candidates (candidate_walker.h) where it can.
// A tree may instead declare ("model", capsule) with a capsule made by `model_capsule`: its
// sides are then scored by that model under the side rule the model carries (the bias trees'
// by default). A rule whose `comparison_from` is set declares a two-table tree: the model's rows
// are the base table's then the comparison table's, the engine searches the node's rows of both
// over the split columns of both tables, the candidates from its base rows.
struct Scorer {
    py::object keep;  // the model's capsule: keeps the model and what it reads alive
    kernels::ScoreRule rule;
};
struct DeclaredModel {
    std::unique_ptr<kernels::SideModel> model;
    std::vector<py::object> keep;  // the arrays the model reads
    // How sides combine, the floors and the tables; the declaring tree's `min_samples` and
    // `maximize` are filled in at each search.
    kernels::ScoreRule rule;
};
py::capsule model_capsule(std::unique_ptr<DeclaredModel> model);
// The declaration `make` returns, made once per tree and kept while every item of `key` (the
// fields it reads) is the same object as when it was made.
py::object declared_once(py::handle self, py::tuple key, const std::function<py::object()> &make);
// The declaration made by `declared_once` for the same `key`; a null object when there is none.
py::object declared_for(py::handle self, py::tuple key);
// The model of a capsule made by `model_capsule`; null for anything else.
const DeclaredModel *declared_model(py::handle capsule);
// The tree's declared built-in score: what its `_native_split_score()` returns, when its class
// declares one and none of `hooks` (the methods the native search replaces) resolves on the
// tree's class to another function than on the declaring class; None otherwise.
py::object declared_score(py::handle self, const std::vector<const char *> &hooks);
std::optional<Scorer> declared_scorer(py::handle self, py::handle engine_class, const std::vector<const char *> &hooks,
                                      size_t rows);

// The tree's native state lives in one object under `_native_state`, made at its first native
// search: its converted columns, its nodes' row orders while it grows and its last split.
//
// Converts the (key, series, categorical) columns the tree has not converted yet, continuous ones
// on worker threads; without `sorted_copies` a continuous column keeps no copy of its values in
// ascending order (less memory, the search reads them through the order).
void prepare(py::handle self, const std::vector<std::tuple<py::object, py::object, bool>> &columns,
             bool sorted_copies = true);
// Whether column `key` of the tree is converted already: its series then need not be fetched
// (None stands for it in `prepare` and `column`).
bool converted(py::handle self, py::handle key, bool categorical);
// Column `key` of the tree, converted from `series` once and cached on the tree.
struct Column {
    kernels::SplitColumn view;
    py::object uniques;  // categorical: the categories, in code order
    py::object keep;     // the arrays the view reads
};
Column column(py::handle self, py::handle key, py::handle series, bool categorical);
// The split columns of a search: their positions in x (pooled: the columns of both tables) and kinds.
struct ColumnSet {
    std::vector<size_t> positions;
    std::vector<bool> categorical;
    bool pooled = false;
    bool operator==(const ColumnSet &) const = default;
};
// The columns the tree's last search over the same set kept with `keep_columns` (a node's search
// then looks none up); empty when that search had another set.
std::vector<Column> kept_columns(py::handle self, const ColumnSet &set);
void keep_columns(py::handle self, ColumnSet set, const std::vector<Column> &columns);

// A node for the kernel: its ascending row positions.
struct Node {
    support::Contiguous<std::int64_t> rows;
    py::array_t<std::uint8_t> map;  // filled by search
    kernels::SplitNode view;
};
Node node(py::handle rows, double step_rows, kernels::ThresholdPreset thresholds);

// Runs the kernel without the interpreter lock. A node whose rows come in value order
// (`n.view.orders`) needs no map of all rows.
std::vector<kernels::ColumnResult> search(const std::vector<kernels::SplitColumn> &columns, Node &n,
                                          const kernels::ScoreRule &rule, double min_samples, size_t total_rows);

// Each continuous split column's rows in value order for the nodes of one tree, made once per
// tree: a node searched natively keeps its orders on the tree until its children are made, which
// take theirs from it by a stable partition (no work over all rows per node). The root's are the
// columns' own orders.
//
// The orders of node `anode` for a search over the columns `keys` (cache keys, one per column of
// `columns`), set into `n`; false (and `n` unchanged) when the node has none: it was not made by a
// split of a node that had them, and does not hold all `total_rows` rows.
bool use_node_orders(py::handle self, py::handle anode, const std::vector<py::object> &keys,
                     const std::vector<kernels::SplitColumn> &columns, Node &n, size_t total_rows);
// Gives the children of `anode` their orders from the node's (each child's rows: ascending
// positions, a subset of the node's), and drops the node's. Nothing when the node has none.
void split_node_orders(py::handle self, py::handle anode, const std::vector<py::object> &children,
                       const std::vector<py::object> &child_rows);
// Drops the orders of a node that will not be split; without a node, every node's.
void drop_node_orders(py::handle self, py::handle anode = py::handle());
// The categorical split the tree's native search chose last: `remembered_code` gives its code
// while `key` names the same column and `value` is the very object the search returned.
void remember_split(py::handle self, py::handle key, py::handle value, std::int64_t code);
std::optional<std::int64_t> remembered_code(py::handle self, py::handle key, py::handle value);
// Per categorical column key, the values the tree's table holds for the column's codes, as the
// tree's search found them (kept with the tree's other native state).
py::dict category_values(py::handle self);
// Per column name, the texts of the tree's category set that segment names are simplified
// against (kept with the tree's other native state).
py::dict category_texts(py::handle self);
// Per column position of the tree's table, whether that integer column holds integers beyond
// 2**53 in magnitude (kept with the table it was found in).
py::dict wide_integer_columns(py::handle self);
// A fresh state for a tree (set as its `_native_state` before its constructor runs) whose
// converted columns are `columns`, shared with the other trees over the same table.
py::object state_with_columns(py::dict columns);
// The tree's scoring state (common::tree_state keeps its capsule there), in the same object.
py::object &scoring_state(py::handle self);
// Whether the tree has a native state (it has searched natively).
bool has_state(py::handle self);
// Drops the tree's native state (its columns, orders and last split).
void drop_state(py::handle self);
// How many rows the tree's node orders range over (0: the tree keeps none): a two-table search
// orders the base rows and the comparison rows after them.
size_t ordered_rows(py::handle self);
// A node's rows of both tables in one row space: `base` then `comparison` moved past `base_rows`.
py::object pooled_rows(py::handle base, py::handle comparison, size_t base_rows);

// The first of the node's rows whose code is `code` (the missing value for -1).
std::int64_t row_with_code(const kernels::SplitColumn &column, const Node &n, std::int64_t code);

// Method-path helpers over one column's values at a node's rows: the distinct values ascending
// (numbers before texts where a column mixes both) with one missing value last (numpy's unique,
// which fails on text columns with a missing value;
// None and pandas' NA offered as NaN, which splits off no rows), and the continuous thresholds by
// the tree's preset over the non-missing values.
py::list categories(py::handle values);
kernels::Thresholds thresholds(py::handle values, double min_samples, double step_rows, kernels::ThresholdPreset preset);

// Publishes the checks of the search the tests run against pandas and numpy:
// `_split_thresholds(values, preset, min_samples, step_rows)`, a preset's thresholds over the
// values as (thresholds, where they came from), float32 values taken as numpy takes them; and `_two_table_split(base, comparison,
// categorical, min_samples, floor_on_base_rows)`, the search over two tables: the rows of both
// frames in one coded column space, each side scored by its comparison rows per base row (no score
// without a base row) under the bias trees' side rule; returns per column (name, value or None,
// score, left rows, right rows).
void publish_checks(py::module_ m);

}  // namespace ruko::algorithms::native
