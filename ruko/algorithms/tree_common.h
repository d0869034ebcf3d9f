// What the two segment-tree engines (over datasets and over in-memory tables) share: segment
// names (display values and simplification), the segment reports, the descendant test, DOT text
// and the parts of the split choice that do not depend on the engine. Every helper works on the
// tree object and calls its operations through the instance, so Python overrides take effect.
#pragma once
#include "ruko/support/support.h"

namespace ruko::algorithms::common {

// The clause and word splitters of segment names.
extern const char *const kAndPattern;
extern const char *const kWhitespacePattern;
// `a <op> b` (Py_LT, Py_GT, ...) as the operands define it, tested for truth.
bool compare(py::handle a, py::handle b, int op);
// re.compile(pattern)
py::object compile(const char *pattern);

// The display value of a split value: decoded and double-quoted through the tree's encoder for
// the feature, bare for a feature in `num_dtypes`, double-quoted otherwise.
py::object get_real_name(py::handle self, py::handle afeature, py::handle avalue);

// One clause per column, columns ordered by their backquoted token. `categorical` and
// `continuous` hold the feature names; with `both_kinds` a column in both lists gets both
// merges (the dataset engine), else only the categorical one.
py::object simplify_segment_name(py::handle self, py::handle name, py::handle categorical, py::handle continuous,
                                 bool both_kinds);

// get_segments (valid nodes) or get_all_segments; each entry's mask is the node's x_mask when
// `with_masks`, else None; totals are the tree's number_of_samples.
py::dict segments(py::handle self, bool simplify, bool valid_only, bool include_below_min, bool with_masks);

// Whether a node below `anode` (not itself) passes the tree's exceeds_threshold.
bool has_valid_children(py::handle self, py::handle anode);

// The DOT text of a grown tree. The table engine keeps its own spacing; both escape double
// quotes in the title and the edge labels.
enum class DotStyle { dataset, table };
py::object as_dot(py::handle self, DotStyle style);

// The threshold test shared by both threshold-driven bases.
bool exceeds_threshold(py::handle self, py::handle anode);
// Whether `score` is past the tree's threshold in the direction of `maximize`.
bool past_threshold(py::handle self, py::handle score);

// The comparison of two split scores up to equality: 1 when `a` wins, 0 when it does not, -1
// when both are numbers that compare equal (the caller breaks the tie). A score that is None or
// NaN never wins; anything beats a held None.
int compare_scores(py::handle a, py::handle b, bool maximize);

// float(value) is NaN / is +inf (false for values that are not real numbers).
bool is_nan(py::handle value);
bool is_positive_infinity(py::handle value);

// A logger method call only when the logger is enabled for debug.
bool debug_enabled(py::handle logger);

}  // namespace ruko::algorithms::common
