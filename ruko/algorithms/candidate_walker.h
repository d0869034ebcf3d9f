// The per-candidate walks of a tree's node: every split column's candidates in the order the
// tree scores them, each scored by the tree's hooks (a measure or scoring method of the user's)
// or read from the kernel's record of its own search, with the debug texts the walk writes. Both
// ways write the same texts, so turning debug logging on never changes which search runs.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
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

// The exploratory tree's best split so far: (score, column position, value).
struct ExploratoryBest {
    py::object score = py::float_(-std::numeric_limits<double>::infinity()), column = py::none(), value = py::none();
};

// The kernel's search of one column of an exploratory node, searched with ScoreRule::trace, and
// the node's candidates as the tree lists them: the distinct values of a categorical column in
// order of first appearance; how many distinct values a continuous column holds (counted up to
// 2, a missing value as one) and its thresholds as numpy gives them.
struct ExploratoryTrace {
    const std::vector<kernels::SplitCandidate> &candidates;
    std::function<py::list()> categories;
    std::function<std::size_t()> distinct;
    std::function<py::object()> thresholds;
};

// The exploratory tree's walk over column `position` (named `name`) of the node `self`, with the
// texts it writes to the root logger: candidates scored by the hooks `score_split_categorical`
// and `score_split_continuous` (no trace), or read from `trace`; the best kept in `best` (a later
// candidate must be strictly better).
void walk_exploratory(py::handle self, std::size_t position, py::handle name, bool categorical, ExploratoryBest &best,
                      const ExploratoryTrace *trace = nullptr);

// The exploratory node's quantile step, logged as its walk logs it.
double exploratory_quantile_step(py::handle self);

// The exploratory preset's thresholds over a continuous column's values at the node (its
// non-missing ones) as numpy gives them: the quantiles an array of float64, the median fallback a
// list of one number, the distinct values an array of the column's type.
py::object exploratory_thresholds(py::handle self, py::array values);

// `tuple(value)` of exactly `n` items, with the interpreter's unpacking errors.
py::tuple unpack(py::handle value, size_t n);

// Whether the walk can write the tree's texts from the kernel's record (else, with debug
// logging on, its candidates go through the calls).
bool writes_from_trace(py::handle self);

// Whether the walk over the kernel's record scores the sides again by the measure's own
// arithmetic (the model's sums differ from it in the last bits): its best is then the calls' best.
bool rescores(const kernels::ScoreRule &rule);

// The value the tree's x array holds at `row` of column j (that one row converted as the whole
// table converts), so a value from the kernel has the type the hooks see; an integer the float
// array cannot hold comes as the column holds it.
py::object table_value(py::handle self, std::int64_t row, size_t j);

}  // namespace ruko::algorithms::walker
