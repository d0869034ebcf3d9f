/*
 * Builds a root-cause tree over two datasets, scoring a segment by a drift measure between the
 * base and the comparison values of one column under the same filter condition. The constructor
 * hands the base dataset to the engine as x and the comparison dataset as y, then stores the
 * settings that scoring reads back from the instance. Node and split scores normally go through
 * score_condition, one condition at a time, with dataset_split turning a split into a left
 * condition and its complement. For some measures the tree can instead offer the engine a model
 * built from integer codes of both columns, base rows first. That model is offered only where it
 * can stand in for the measure's own call; otherwise None is returned and scoring stays per
 * condition.
 */
#include "ruko/algorithms/drift_dataset_decision_tree.h"

#include <memory>
#include <vector>

#include "kernels/binning.h"
#include "kernels/root_cause_scores.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/calculation_handlers.h"
#include "ruko/detail/builtins.h"
#include "ruko/support/arrays.h"
#include "ruko/support/real_values.h"

namespace ruko::algorithms::drift_dataset_decision_tree {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

const char *const kModule = "ruko.algorithms.drift_dataset_decision_tree";
const char *const kEngine = "ruko.algorithms.abstract_dataset_decision_tree";
using sp::Kind;

using sp::truthy;
using datasets::abstract_dataset::segment;

// Arguments the engine needs but the caller doesn't pass are collected in `more`; the rest are
// forwarded by name from the constructor's own arguments.
py::object init(const sp::Args &a) {
    py::object self = a["self"];
    py::dict more(py::arg("x") = a["base_dataset"], py::arg("y") = a["comparison_dataset"],
                  py::arg("disjoint_mask") = true, py::arg("dataset_segment") = segment("ALL"),
                  py::arg("cont_split_mode") = sp::cached_attr(kEngine, "SplitMode").attr("PERCENTILES"));
    cm::init_engine(cm::dataset_engine(), a, {"threshold", "stop_min_threshold", "stop_max_threshold", "min_samples",
                                              "max_depth", "maximize", "find_most_granular", "split_on_features"}, more);
    self.attr("base_dataset") = a["base_dataset"];
    self.attr("comparison_dataset") = a["comparison_dataset"];
    self.attr("score_feature") = a["score_feature"];
    self.attr("drift_measure") = a["measure"];
    // These extra keywords reach the measure unchanged on every call, and native_split_score reads
    // `breakpoints` and `is_categorical` from the same dict, so both ways of scoring follow one
    // set of options.
    self.attr("kwargs") = a["kwargs"];
    // This reads the engine's x, so it has to come after init_engine. A base dataset with zero
    // rows ends construction with a ValueError.
    if (cm::compare(self.attr("x").attr("number_of_samples"), py::int_(0), Py_EQ))
        sp::raise_value_error("The dataset has no data to use for drift calculation.");
    return py::none();
}

// Applies one condition to each dataset separately, so the two samples can differ in length, and
// returns the measure's `value` once check_real_value has accepted it. The measure and feature are
// passed along so that a rejected value can be traced to its source.
py::object score_condition(py::handle self, py::handle condition) {
    auto values = [&](const char *dataset) {
        return self.attr(dataset).attr("get_segment_data")(py::arg("name") = self.attr("score_feature"),
                                                            py::arg("mask") = condition,
                                                            py::arg("dataset_segment") = self.attr("dataset_segment"));
    };
    py::object base = values("base_dataset"), comparison = values("comparison_dataset");
    py::dict kwargs = self.attr("kwargs");
    py::object measure = self.attr("drift_measure");
    py::object value = measure(base, comparison, **kwargs).attr("value");
    sp::check_real_value(value, true, [&] {
        return sp::ValueSource{"drift measure", measure, "feature", self.attr("score_feature")};
    });
    return value;
}

// The score feature's values of all rows of one dataset, as the measure receives a side's.
py::object all_values(py::handle self, const char *dataset) {
    return self.attr(dataset).attr("get_segment_data")(py::arg("name") = self.attr("score_feature"), py::arg("mask") = "",
                                                       py::arg("dataset_segment") = self.attr("dataset_segment"));
}

// The tree's built-in side score for the split search over both datasets: psi or Jensen-Shannon
// over the fixed breakpoints or the categories of both datasets, from per-dataset bin counts (base rows, then comparison rows), when
// no binning is registered for the values' type, or Kolmogorov-Smirnov from rank codes, and no
// scoring method is overridden; None otherwise. Made once per measure and breakpoints.
py::object native_split_score(py::handle self) {
    py::object klass = sp::import(kModule).attr("RukoDriftDecisionTree");
    // A subclass that replaces either method defines its own score, which the built-in model would
    // bypass, so the model is withheld.
    if (!cm::inherits(self, klass, {"score_condition", "calculate_score"})) return py::none();
    py::object measure = self.attr("drift_measure");
    auto kind = builtins::kernel_of<kernels::DriftMeasure>(measure);
    if (kind == kernels::DriftMeasure::kolmogorov_smirnov) {
        // The Kolmogorov-Smirnov p-value from the rank codes of both datasets' values, when no
        // handler is registered for their type.
        return native::declared_once(self, py::make_tuple(measure, self.attr("score_feature")), [&]() -> py::object {
            // The handler lookup uses the base column's type alone, so the comparison column must
            // have exactly the same type for the answer to cover both.
            py::object base = all_values(self, "base_dataset"), comparison = all_values(self, "comparison_dataset");
            if (!py::type::of(comparison).is(py::type::of(base)) ||
                !calculation_handlers::get_calculation_handler(py::str("ks_2samp"), py::type::of(base)).is_none())
                return py::none();
            py::module_ np = sp::numpy();
            // Ranks are only comparable across the datasets if they come from one pooled array, so
            // the columns are joined before coding.
            py::object codes = cm::rank_codes(
                np.attr("concatenate")(py::make_tuple(np.attr("asarray")(base), np.attr("asarray")(comparison))));
            if (codes.is_none()) return py::none();
            // The base length marks the boundary in the pooled codes: with 3 base and 2 comparison
            // rows, positions 0 to 2 are base and 3 to 4 are comparison.
            return cm::ranked_drift_score(codes, static_cast<size_t>(py::len(base)));
        });
    }
    // An empty kind means the measure isn't one the kernels know. Past this point it is known and
    // isn't Kolmogorov-Smirnov, so a single psi flag is enough to tell the remaining choices
    // apart.
    if (!kind) return py::none();
    bool is_psi = *kind == kernels::DriftMeasure::psi;
    py::dict kwargs = self.attr("kwargs");
    bool categorical = kwargs.contains("is_categorical") && truthy(kwargs["is_categorical"]);
    // Continuous values are binned by each side's own range unless the breakpoints are fixed.
    py::object breakpoints = categorical ? py::none() : kwargs.attr("get")("breakpoints");
    if (!categorical && breakpoints.is_none()) return py::none();
    // Everything the codes depend on is in the key, so changing the score feature or breakpoints
    // on the instance doesn't reuse an older model. The categorical flag is needed too, as
    // breakpoints are None in that case.
    py::tuple key = py::make_tuple(measure, breakpoints, self.attr("score_feature"), py::bool_(categorical));
    return native::declared_once(self, key, [&]() -> py::object {
        py::object base = all_values(self, "base_dataset"), comparison = all_values(self, "comparison_dataset");
        // The codes below imitate the default histogram handler only. A different handler for this
        // column type would bin differently, so scoring then stays with the measure's call.
        py::object binner = sp::cached_attr("ruko.calculation_handlers", "get_histogram_calculator")(py::type::of(base));
        if (!binner.is(sp::cached_attr("ruko.calculation_handlers", "default_histogram_handler")) ||
            !py::type::of(comparison).is(py::type::of(base)))
            return py::none();
        auto x_rows = static_cast<size_t>(py::len(base));
        if (categorical) {
            // The result holds the codes, the category count and a flag for order of first
            // appearance; None means the values couldn't be coded.
            py::object codes = cm::category_codes(base, comparison);
            // Categories summed in the order the measure meets them are scored per call here.
            if (codes.is_none() || truthy(py::tuple(codes)[2])) return py::none();
            return cm::binned_drift_score(py::tuple(codes)[0], py::tuple(codes)[1].cast<size_t>(), x_rows, is_psi);
        }
        py::module_ np = sp::numpy();
        sp::Doubles e = sp::as_doubles(sp::as_array(np.attr("asarray")(breakpoints, py::arg("dtype") = "float64")));
        // Bins need a flat list of at least two ordered edges; anything else is left to the
        // measure itself to handle.
        if (e.ndim() != 1 || e.size() < 2 || !kernels::edges_are_ordered(e.data(), static_cast<size_t>(e.size())))
            return py::none();
        sp::Doubles pooled;
        try {
            pooled = sp::as_contiguous<double>(np.attr("concatenate")(
                py::make_tuple(np.attr("asarray")(base, py::arg("dtype") = "float64"),
                               np.attr("asarray")(comparison, py::arg("dtype") = "float64"))));
        } catch (py::error_already_set &err) {  // values that are not real numbers: scored per call
            // Only conversion failures lead to per-call scoring; any other Python error is passed
            // on to the caller.
            if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
            return py::none();
        }
        auto rows = static_cast<size_t>(pooled.size());
        py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(rows));
        std::int32_t *out = codes.mutable_data();
        const double *values = pooled.data();
        // The input and output pointers are taken before the GIL is released, because the work
        // inside must not call into Python.
        sp::without_gil([&] {
            kernels::histogram_codes(values, rows, e.data(), static_cast<size_t>(e.size()), out);
            return 0;
        });
        // Bins lie between neighbouring edges, so there is one fewer than the edges: breakpoints
        // 0, 10, 20, 30 give 3 bins.
        return cm::binned_drift_score(codes, static_cast<size_t>(e.size() - 1), x_rows, is_psi);
    });
}

}  // namespace

// With parent condition P and clause C, the sides are "P and C" and "P and not C"; at a node
// without a condition they are just "C" and "not C". The sides are disjoint by construction, which
// is what lets one count serve for both.
py::object dataset_split(py::handle self, py::handle anode, py::handle value, py::handle feature, py::handle symbol,
                         bool log_filters, const std::function<py::object(py::handle)> &score) {
    py::object clause = py::str("{} {} {}").format(sp::quote_column(feature), symbol, cm::condition_literal(value));
    py::object not_clause = py::str("not ") + clause;
    py::object parent = anode.attr("x_mask");
    bool nested = !parent.is_none() && truthy(parent);
    py::object left_condition = nested ? py::object(py::str("{} and {}").format(parent, clause)) : clause;
    py::object right_condition = nested ? py::object(py::str("{} and {}").format(parent, not_clause)) : not_clause;
    // Counts are taken on the node's x dataset, so the comparison rows play no part in the two-row
    // floor or in `min_samples`.
    py::object num_lhs = anode.attr("x_dataset").attr("filter_count")(left_condition, self.attr("dataset_segment"));
    // A node of 100 rows with 37 on the left leaves 63 on the right, without a second query.
    py::object num_rhs = py::object(anode.attr("number_of_samples")) - num_lhs;
    py::int_ two(2);
    // Leaves before any scoring, so a tiny side costs no measure call. The result keeps the same
    // four-item shape, with None for both scores and for the best one.
    if (cm::compare(num_lhs, two, Py_LT) || cm::compare(num_rhs, two, Py_LT))
        return py::make_tuple(py::make_tuple(num_lhs, num_rhs), py::none(), py::make_tuple(py::none(), py::none()), py::none());
    // This text is only for the log; the conditions above use the quoted column and the literal
    // form of the value.
    py::object split = cm::join({py::reinterpret_borrow<py::object>(feature), py::str(" "),
                                 py::reinterpret_borrow<py::object>(symbol), py::str(" "),
                                 py::reinterpret_borrow<py::object>(value)});
    cm::debug(self, [&] {
        return cm::join({split, py::str(" = "), num_lhs, py::str(" members not "), split, py::str(" = "), num_rhs,
                         py::str(" members")});
    });
    py::object m = self.attr("min_samples");
    bool left_big = cm::compare(num_lhs, m, Py_GE), right_big = cm::compare(num_rhs, m, Py_GE);
    py::object left = py::none(), right = py::none();
    // Both loggers capture the scores by reference and print what they hold when called, so each
    // must run after its side is scored.
    auto log_left = [&] { cm::debug(self, [&] { return cm::join({py::str("Score where "), split, py::str(" is "), left}); }); };
    auto log_right = [&] {
        cm::debug(self, [&] { return cm::join({py::str("Score where not ("), split, py::str(") is "), right}); });
    };
    // Equal flags mean that both sides reach `min_samples` or neither does, and both are scored
    // either way. With `min_samples` 50, sides of 80 and 60 are both scored, as are 30 and 20,
    // while 80 and 20 scores only the left.
    if (left_big == right_big) {
        left = score(left_condition);
        right = score(right_condition);
        auto log_filter = [&](py::handle condition) {
            if (log_filters) cm::debug(self, [&] { return cm::join({py::str("Filter = "), py::reinterpret_borrow<py::object>(condition)}); });
        };
        log_left();
        log_filter(left_condition);
        log_right();
        log_filter(right_condition);
    } else if (left_big) {
        left = score(left_condition);
        log_left();
    } else {
        right = score(right_condition);
        log_right();
    }
    // A side that wasn't scored is still None here, so the size flags go along with the scores to
    // settle which one counts.
    py::object best = cm::split_score(left, right, left_big, right_big, truthy(self.attr("maximize")));
    return py::make_tuple(py::make_tuple(num_lhs, num_rhs), py::none(), py::make_tuple(left, right), best);
}

void publish(py::module_ m) {
    m.attr("RukoBaseDecisionTree") = cm::dataset_engine();
    m.attr("TreeNode") = sp::cached_attr(kEngine, "TreeNode");
    // Must be set before the constructor is declared, since the default for `measure` is read back
    // from the module.
    m.attr("psi") = sp::cached_attr("ruko.drift_measures", "psi");
    sp::ClassBuilder c(kModule, "RukoDriftDecisionTree");
    c.method("__init__",
             {{"base_dataset"}, {"comparison_dataset"}, {"score_feature"}, {"measure", m.attr("psi")},
              {"maximize", py::bool_(true)}, {"threshold", py::float_(0.5)}, {"stop_min_threshold", py::none()},
              {"stop_max_threshold", py::none()}, {"min_samples", py::int_(2)}, {"max_depth", py::int_(-1)},
              {"find_most_granular", py::bool_(false)}, {"split_on_features", py::none()},
              {"kwargs", sp::no_default(), Kind::var_keyword}},
             init);
    // Hands the score feature to the engine's column test as the name to leave out, so the tree
    // doesn't explain a column's drift by splitting on that column.
    c.method("is_split_feature", {{"acolumn"}}, [](const sp::Args &a) {
        return cm::split_feature_unless(cm::dataset_engine(), a["self"], a["acolumn"], {a["self"].attr("score_feature")});
    });
    // Looks up score_condition on the instance rather than calling the C++ function, so a Python
    // override takes effect here and in score_split.
    c.method("calculate_score", {{"anode"}},
             [](const sp::Args &a) { return a["self"].attr("score_condition")(a["anode"].attr("x_mask")); },
             "Returns a score for this node.");
    c.method("score_split", {{"anode"}, {"split_value"}, {"split_feature"}, {"split_symbol"}}, [](const sp::Args &a) {
        py::object self = a["self"];
        return dataset_split(self, a["anode"], a["split_value"], a["split_feature"], a["split_symbol"], true,
                             [&](py::handle condition) { return self.attr("score_condition")(condition); });
    });
    c.method("score_condition", {{"condition"}},
             [](const sp::Args &a) { return score_condition(a["self"], a["condition"]); },
             "The drift of the score feature between the base and the comparison rows that meet the condition.");
    c.method("get_title", {}, [](const sp::Args &a) {
        return cm::join({py::str("Feature ["), a["self"].attr("score_feature"), py::str("] Drift RCA Decision Tree")});
    });
    c.method("_native_split_score", {}, [](const sp::Args &a) { return native_split_score(a["self"]); });
    c.make_class(m, py::make_tuple(cm::dataset_engine()),
                 "Segments where the distribution of one column differs between a base and a comparison dataset.");
}

}  // namespace ruko::algorithms::drift_dataset_decision_tree
