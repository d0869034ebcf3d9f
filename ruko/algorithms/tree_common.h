// What the two segment-tree engines (over datasets and over in-memory tables) share: segment
// names (display values and simplification), the segment reports, the descendant test, DOT text
// and the parts of the split choice that do not depend on the engine. Every helper works on the
// tree object and calls its operations through the instance, so Python overrides take effect.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kernels/split_search.h"
#include "ruko/datasets/abstract_dataset.h"
#include "ruko/support/support.h"

namespace ruko::algorithms::native {
// The slot of the tree's native state that holds its scoring state (native_split.h).
py::object &scoring_state(py::handle self);
}  // namespace ruko::algorithms::native

namespace ruko::algorithms::common {

// The clause and word splitters of segment names.
extern const char *const kAndPattern;
extern const char *const kWhitespacePattern;
// `a <op> b` (Py_LT, Py_GT, ...) as the operands define it, tested for truth.
using support::compare;
// re.compile(pattern)
py::object compile(const char *pattern);
// seq[i] through the object's own __getitem__ (a tree's stored split tuples and node lists).
inline py::object item(py::handle seq, size_t i) { return seq.attr("__getitem__")(i); }

// The display value of a split value: decoded and double-quoted through the tree's encoder for
// the feature, bare for a feature in `num_dtypes`, double-quoted otherwise.
py::object get_real_name(py::handle self, py::handle afeature, py::handle avalue);

// A date-time series as the trees split it: float64 ticks of its unit (UTC for a zone-aware
// column), NaN for NaT, which pandas converts to the smallest int64.
py::object datetime_float_ticks(py::handle series);
// A threshold on the float ticks (datetime_float_ticks) of date-time series `column` as a rule
// writes it: the double-quoted time that keeps on each side the rows of `column` the float test
// puts there, with the zone's offset for a zone-aware column. Nothing for a value that is no
// finite number or that no time stands for.
std::optional<py::str> datetime_threshold_text(py::handle column, py::handle value);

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
// Writes the text `make()` returns to the tree's logger at debug level; the text is formed only
// when the logger would write it.
template <typename Make> void debug(py::handle self, Make &&make) {
    py::object logger = self.attr("logger");
    if (debug_enabled(logger)) logger.attr("debug")(make());
}
// The texts of the parts (str of each) joined without separators.
py::str join(std::initializer_list<py::object> parts);

// A split value as it stands in a condition text: numbers and booleans (numpy's too) bare, any
// other value single-quoted with its backslashes and single quotes escaped, so the condition
// parser reads back exactly the value.
py::object condition_literal(py::handle value);

// The split score of the root-cause trees from their two side scores: with both sides at least
// `min_samples` rows or both below it, the left score unless the right one is strictly better
// (a None side gives the other side's score); otherwise the score of the side that reaches it.
py::object split_score(py::handle left, py::handle right, bool left_big, bool right_big, bool maximize);

// A metric's value over a segment's rows: a number, or None where it cannot be computed (the
// side then has no score); anything else is refused naming the metric and the segment, given
// as a node (its segment name) or as a condition text ("" and the root: "all").
void check_segment_value(py::handle value, py::handle metric, py::handle segment);

// A value a tree made once from some of its fields, kept while each of those fields is the same
// object as when it was made.
class Kept {
  public:
    py::object get(py::tuple key, const std::function<py::object()> &make);

  private:
    py::tuple key_;
    py::object value_;
};

// The native state of a tree (a `State`, made on first use), one object owned by the tree: the
// arrays its native scoring made from its fields. `State::kName` names it.
template <class State> State &tree_state(py::handle self) {
    py::object &slot = native::scoring_state(self);
    if (slot && py::isinstance<py::capsule>(slot)) {
        py::capsule held = py::reinterpret_borrow<py::capsule>(slot);
        if (held.name() && std::string_view(held.name()) == State::kName) return *held.get_pointer<State>();
    }
    py::capsule made(new State(), State::kName, [](void *p) { delete static_cast<State *>(p); });
    slot = made;
    return *made.get_pointer<State>();
}

// Whether the tree's class still has `owner`'s own function for each of `names` (no override).
bool inherits(py::handle self, py::handle owner, std::initializer_list<const char *> names);
// The positions of the node's rows of x, then those of y shifted past x's rows: the node's rows
// in the pooled row space of the two tables; with masks over the node's rows of x and of y (one
// boolean per row, in row order), only the rows they keep. Without `with_y`, the rows of x alone.
std::vector<std::int64_t> pooled_rows(py::handle anode, std::size_t x_rows, py::handle x_keep = py::none(),
                                      py::handle y_keep = py::none(), bool with_y = true);

// Column `name` of a table tree's base (`comparison` false) or comparison table as the tree's
// array `x` / `y` holds it (found by name in that table's own columns), without making the whole
// array: each value has the type the table's array would give it (a table with a text column
// gives general objects).
py::object table_column_values(py::handle self, py::handle name, bool comparison);

// The work a root-cause scan shares between the trees it grows over the same two tables: split
// columns converted once, a score feature's codes once per scan rather than per tree. The scan
// hands each tree its cache (`share_scan_cache`) before the tree grows and clears it when the scan
// ends. `scan_part(self, name)` is the cache's part `name` (a dict, made on first use); None for a
// tree grown on its own.
void share_scan_cache(py::handle tree, py::handle cache);
py::object scan_part(py::handle self, const char *name);
// The categorical features that a scan's dataset view reads as float 0/1 although its table holds
// booleans: the scan hands them to each tree it grows over the view (`hand_boolean_features`,
// before the tree grows), and the tree's rules write their values True / False.
// `boolean_features(tree)` is that set; None for a tree that was handed none.
void hand_boolean_features(py::handle tree, py::handle dataset);
py::object boolean_features(py::handle tree);
// Hands `from`'s boolean features, if it was handed any, to `to` (a node grown from it).
void pass_boolean_features(py::handle from, py::handle to);
// A tree of class `cls` made from `kwargs` that holds `cache` from its constructor on, so that
// what the constructor makes from the scan's tables is made once per scan too.
py::object construct_sharing(py::handle cls, const py::dict &kwargs, py::handle cache);

// Each value's rank among the distinct values of `pooled` (a score feature's values of both
// tables) as the Kolmogorov-Smirnov measure orders them, -1 for a missing value: real numbers
// (NaN missing, -0.0 equal to 0.0), or text where every value is a str or missing. An int32 array, or None
// for any other values (the measure is then called as written).
py::object rank_codes(py::handle pooled);

// Each pooled value's category (categories numbered in ascending order) and the number of
// categories, as a tuple, where the default binning of categorical samples counts them by value
// alike: real numbers (NaN counted only in the sample's length, -0.0 equal to 0.0; integers
// exact as doubles) or text where every value is a str. `base` then `comparison` values; None for
// any other values or none with a category (the measure is then called as written). Texts with
// missing values (None, NaN objects, pandas' NA) are coded as the count meets them, each missing
// object a category (see texts_with_missing_objects), in order of first appearance; with
// `integer_objects` also general objects that are all ints (within int64 and exact as doubles)
// or all booleans (as 0 / 1), which the count likewise meets in order of first appearance: the
// tuple's third item tells so.
py::object category_codes(py::handle base, py::handle comparison, bool integer_objects = false);

// The split score the drift trees declare for psi or Jensen-Shannon (`psi` false) from each
// pooled row's bin or category `codes` (-1: in none) over `bins` of them, base rows first; with
// `first_seen` the categories are summed in the order the measure meets them (BinnedDriftSides).
py::object binned_drift_score(py::handle codes, std::size_t bins, std::size_t base_rows, bool psi,
                              bool first_seen = false);

// The split score the drift trees declare for the Kolmogorov-Smirnov measure: ("model", capsule)
// of the rank codes `codes` over the pooled rows (base rows first, `base_rows` of them) under the
// two-table rule.
py::object ranked_drift_score(py::handle codes, std::size_t base_rows);

// The threshold-driven bases of the table engine and of the dataset engine.
py::object table_engine();
py::object dataset_engine();
// engine.__init__(self, **named, **a["kwargs"]) with `named` the arguments `names` of `a` plus
// `more`; a keyword given twice fails as in a Python call.
void init_engine(py::handle engine, const support::Args &a, std::initializer_list<const char *> names,
                 py::dict more = py::dict());
// The table engine's constructor with the tree's arguments of its ten parameters and the extra keywords.
void init_table_engine(const support::Args &a);
// The engine's column filter; a column it admits is a split column unless it equals one of `excluded`.
py::object split_feature_unless(py::handle engine, py::handle self, py::handle column,
                                std::initializer_list<py::object> excluded);

// The two sides of a table tree's candidate over the rows of one table of the node: the predicate
// on the split column's values (view "get_x_masked_feature" or "get_y_masked_feature") and its
// complement, which holds the rows with a missing value, and their row counts.
struct TableSides {
    py::object lhs, rhs, num_lhs, num_rhs;
    bool below_floor() const;  // a side of fewer than 2 rows
};
TableSides table_sides(py::handle self, const char *view, py::handle anode, py::handle feature, py::handle function,
                       py::handle value);
// The three debug lines of a table tree's split ("<split> = n<members>...", "<left_head><split> is
// s", "<right_head><split><right_close>s") and the split score by `min_samples` over the base rows.
struct SplitTexts {
    const char *members;
    py::object left_head, right_head;
    const char *right_close;
};
py::object finish_table_split(py::handle self, py::handle split, const TableSides &sides, py::handle left,
                              py::handle right, const SplitTexts &texts);

}  // namespace ruko::algorithms::common
