// The per-candidate walk of a table tree's node: every split column's candidates in the order
// the tree scores them, each scored by the tree's hooks (a measure or scoring method of the
// user's) or read from the kernel's record of its own search, with the debug texts the walk
// writes. Both ways write the same texts, so turning debug logging on never changes which
// search runs.
#pragma once
#include <cstdint>
#include <vector>

#include "kernels/split_search.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/support/support.h"

namespace ruko::algorithms::walker {

// The kernel's search of one node, searched with ScoreRule::trace: per searched column its
// position in the tree's columns, its view and result.
struct KernelTrace {
    const std::vector<size_t> &positions;
    const std::vector<kernels::SplitColumn> &views;
    const std::vector<kernels::ColumnResult> &results;
    const native::Node &node;
    const kernels::ScoreRule &rule;
};

// The table engine's walk over `anode`, candidates scored by the hooks `score_split_categorical`
// and `score_split_continuous` (no trace) or read from `trace`; the best (feature, value, score)
// as `better_split_score` picks it, or None.
py::object walk_table(py::handle self, py::handle anode, const KernelTrace *trace = nullptr);

// The dataset engine's walk over `anode`: candidates from the dataset's queries (categories,
// quantiles, the median-or-mean fallback), each scored by the hooks; the best (row counts, None,
// feature, value, score, side scores) as `better_split_score` picks it, or None.
py::object walk_dataset(py::handle self, py::handle anode);

// The kernel's search of one node of an issue tree (ruko.decisiontree), searched with
// ScoreRule::trace: per searched column its position among the columns of x, its view, its
// categories by code and its result; the node's rows, ascending (null: every row of the table).
struct IssueTrace {
    const std::vector<size_t> &positions;
    const std::vector<kernels::SplitColumn> &views;
    const std::vector<py::object> &uniques;
    const std::vector<kernels::ColumnResult> &results;
    const std::uint32_t *rows;
    size_t count;
};

// The issue trees' walk over `node`: every candidate column in table order, its one categorical
// candidate scored by `score_split_categorical` and its thresholds (the issue preset) by
// `score_split_continuous` (no trace), or both read from `trace` together with the lines the
// trees' scoring writes per candidate; the debug texts go to the root logger. Returns (split
// score, column position or None, split items).
py::object walk_issue(py::handle node, const IssueTrace *trace = nullptr);

// `tuple(value)` of exactly `n` items, with the interpreter's unpacking errors.
py::tuple unpack(py::handle value, size_t n);

// Whether the walk can write the tree's texts from the kernel's record (else, with debug
// logging on, its candidates go through the calls).
bool writes_from_trace(py::handle self);

// The value the tree's x array holds at `row` of column j (that one row converted as the whole
// table converts), so a value from the kernel has the type the hooks see.
py::object table_value(py::handle self, std::int64_t row, size_t j);

}  // namespace ruko::algorithms::walker
