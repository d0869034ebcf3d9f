#include "ruko/algorithms/drift_decision_tree.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "kernels/binning.h"
#include "kernels/root_cause_scores.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/calculation_handlers.h"
#include "ruko/detail/builtins.h"
#include "ruko/drift_measures.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/support/arrays.h"
#include "ruko/support/real_values.h"

namespace ruko::algorithms::drift_decision_tree {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

const char *const kModule = "ruko.algorithms.drift_decision_tree";
using sp::Kind;

using sp::truthy;
using sp::np;

py::object init(const sp::Args &a) {
    py::object self = a["self"];
    cm::init_table_engine(a);
    self.attr("score_feature") = a["score_feature"];
    self.attr("measure") = a["measure"];
    self.attr("disjoint_mask") = py::bool_(true);
    self.attr("kwargs") = a["kwargs"];
    return py::none();
}

py::object measured(py::handle self, py::handle first, py::handle second) {
    py::dict kwargs = self.attr("kwargs");
    py::object measure = self.attr("measure");
    py::object value = measure(first, second, **kwargs).attr("value");
    sp::check_real_value(value, true, [&] {
        return sp::ValueSource{"drift measure", measure, "feature", self.attr("score_feature")};
    });
    return value;
}

bool categorical_feature(py::handle self) {
    py::dict kwargs = self.attr("kwargs");
    return kwargs.contains("is_categorical") && truthy(kwargs["is_categorical"]);
}

// Each row's bin over the fixed breakpoints, or its category for a categorical score feature,
// base rows then comparison rows, with the bin or category count (and for categories whether the
// measure meets them in order of first appearance); made once per tree, feature and breakpoints.
// None when the score feature's values can't be coded as the measure bins them.
py::object bin_codes(py::handle self) {
    py::object d = self.attr("__dict__");
    py::object feature = self.attr("score_feature");
    bool categorical = categorical_feature(self);
    py::object breakpoints = categorical ? py::none() : py::object(py::dict(self.attr("kwargs"))["breakpoints"]);
    // A scan's trees over the same score feature and breakpoints share its codes.
    py::object shared = cm::scan_part(self, "bins");
    if (!shared.is_none() && shared.contains(feature)) d["_native_bins"] = shared[feature];
    if (d.contains("_native_bins")) {
        py::tuple held = d["_native_bins"];
        if (py::object(held[0]).is(breakpoints) && py::object(held[1]).is(feature) && truthy(held[2]) == categorical)
            return held[3];
    }
    py::object codes = py::none();
    py::object base = cm::table_column_values(self, feature, false), comparison = cm::table_column_values(self, feature, true);
    if (categorical) {
        codes = cm::category_codes(base, comparison, true);
    } else {
        py::module_ np = sp::numpy();
        py::array edges = sp::as_array(np.attr("asarray")(breakpoints, py::arg("dtype") = "float64"));
        sp::Doubles e = sp::as_doubles(edges);
        if (edges.ndim() == 1 && e.size() >= 2 && kernels::edges_are_ordered(e.data(), static_cast<size_t>(e.size()))) {
            try {
                py::object pooled = np.attr("concatenate")(py::make_tuple(base, comparison));
                sp::Doubles v = sp::as_contiguous<double>(np.attr("asarray")(pooled, py::arg("dtype") = "float64"));
                py::array_t<std::int32_t> out(v.size());
                std::int32_t *o = out.mutable_data();
                sp::without_gil([&] {
                    kernels::histogram_codes(v.data(), static_cast<size_t>(v.size()), e.data(), static_cast<size_t>(e.size()), o);
                    return 0;
                });
                codes = py::make_tuple(out, py::int_(e.size() - 1));
            } catch (py::error_already_set &err) {
                if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
            }
        }
    }
    d["_native_bins"] = py::make_tuple(breakpoints, feature, py::bool_(categorical), codes);
    if (!shared.is_none()) shared[feature] = d["_native_bins"];
    return codes;
}

// The measure as per-table bin counts score it: the package's psi or jensen_shannon over fixed
// breakpoints or the categories of both tables (a category absent from a side pair adds 0), with no binning registered for arrays and the engine's column views; nothing
// where the score goes through the measure's call.
std::optional<kernels::DriftMeasure> binned_measure(py::handle self) {
    auto measure = builtins::kernel_of<kernels::DriftMeasure>(self.attr("measure"));
    if (!measure || *measure == kernels::DriftMeasure::kolmogorov_smirnov) return std::nullopt;
    py::dict kwargs = self.attr("kwargs");
    // Continuous values are binned by each side's own range unless the breakpoints are fixed.
    if (!categorical_feature(self) && (!kwargs.contains("breakpoints") || kwargs["breakpoints"].is_none()))
        return std::nullopt;
    py::object binner = sp::cached_attr("ruko.calculation_handlers", "get_histogram_calculator")(np("ndarray"));
    if (!binner.is(sp::cached_attr("ruko.calculation_handlers", "default_histogram_handler"))) return std::nullopt;
    if (!cm::inherits(self, cm::table_engine(), {"get_x_masked_feature", "get_y_masked_feature"})) return std::nullopt;
    return measure;
}

// The score feature's rank codes over both tables where the measure is the package's
// kolmogorov_smirnov with no handler registered for arrays and the engine's column views; None
// otherwise (also for values that are neither real numbers nor text). Made once per tree and
// score feature.
py::object ranks(py::handle self) {
    if (builtins::native_kernel<kernels::DriftMeasure>(self.attr("measure"), np("ndarray")) !=
        kernels::DriftMeasure::kolmogorov_smirnov)
        return py::none();
    if (!cm::inherits(self, cm::table_engine(), {"get_x_masked_feature", "get_y_masked_feature"})) return py::none();
    py::object d = self.attr("__dict__");
    py::object feature = self.attr("score_feature");
    py::object shared = cm::scan_part(self, "ranks");
    if (!shared.is_none() && shared.contains(feature)) d["_native_ranks"] = shared[feature];
    if (d.contains("_native_ranks")) {
        py::tuple held = d["_native_ranks"];
        if (py::object(held[0]).is(feature)) return held[1];
    }
    py::object pooled = sp::numpy().attr("concatenate")(py::make_tuple(cm::table_column_values(self, feature, false),
                                                                       cm::table_column_values(self, feature, true)));
    py::object codes = cm::rank_codes(pooled);
    d["_native_ranks"] = py::make_tuple(feature, codes);
    if (!shared.is_none()) shared[feature] = d["_native_ranks"];
    return codes;
}

// The score of the node's rows (or of the rows the masks keep) from per-table bin counts or rank
// codes where `binned_measure` or `ranks` allows it; null when the score goes through the
// measure's call. `comparison_first` hands the comparison rows to the measure first (the
// Kolmogorov-Smirnov p-value is the same either way).
py::object native_score(py::handle self, py::handle anode, py::handle x_keep, py::handle y_keep, bool comparison_first) {
    py::object ranked = ranks(self);
    if (!ranked.is_none()) {
        auto c = sp::as_contiguous<std::int32_t>(ranked);
        auto x_rows = sp::cast<size_t>(self.attr("number_of_samples"));
        std::vector<std::int64_t> rows = cm::pooled_rows(anode, x_rows, x_keep, y_keep);
        const std::int32_t *codes = c.data();
        // The model a native search declared ranks a large node's rows from its order of all rows.
        const kernels::RankedDriftSides *sides = nullptr;
        py::object held = native::declared_for(self, py::make_tuple(ranked, self.attr("measure")));
        if (held && !held.is_none())
            if (const native::DeclaredModel *model = native::declared_model(py::tuple(held)[1]))
                sides = dynamic_cast<const kernels::RankedDriftSides *>(model->model.get());
        bool fell_back = false;
        double p = sp::without_gil([&] {
            auto samples = sides ? sides->samples(rows.data(), rows.size())
                                 : kernels::ranked_samples(codes, rows.data(), rows.size(), x_rows);
            return sides ? sides->pvalue(samples, fell_back) : kernels::ranked_pvalue(samples, fell_back);
        });
        if (fell_back) drift_measures::warn_ks_exact_failed();
        return sp::float64(p);
    }
    auto measure = binned_measure(self);
    if (!measure) return {};
    py::object codes = bin_codes(self);
    if (codes.is_none()) return {};
    py::tuple coded(codes);
    auto c = sp::as_contiguous<std::int32_t>(coded[0]);
    auto bins = coded[1].cast<size_t>();
    bool first_seen = py::len(coded) > 2 && truthy(coded[2]);
    auto x_rows = sp::cast<size_t>(self.attr("number_of_samples"));
    std::vector<std::int64_t> rows = cm::pooled_rows(anode, x_rows, x_keep, y_keep);
    const std::int32_t *code = c.data();
    auto score = sp::without_gil([&] {
        std::vector<double> base(bins, 0.0), comparison(bins, 0.0);
        // Each category's first row per table (the first sample's first), for first_seen.
        std::vector<double> firsts(first_seen ? 2 * bins : 0, std::numeric_limits<double>::infinity());
        double base_rows = 0, comparison_rows = 0;
        for (std::int64_t r : rows) {
            bool is_base = static_cast<size_t>(r) < x_rows;
            (is_base ? base_rows : comparison_rows) += 1;
            if (code[r] < 0) continue;
            auto bin = static_cast<size_t>(code[r]);
            (is_base ? base : comparison)[bin] += 1;
            if (first_seen) {
                double &first = firsts[(is_base == comparison_first ? bins : 0) + bin];
                first = std::min(first, static_cast<double>(r));
            }
        }
        if (comparison_first) {
            std::swap(base, comparison);
            std::swap(base_rows, comparison_rows);
        }
        return kernels::binned_drift(base.data(), base_rows, comparison.data(), comparison_rows, bins, *measure,
                                     first_seen ? firsts.data() : nullptr);
    });
    return score ? sp::float64(*score) : py::object(py::none());
}

// The split score for the engine's native search: the sides' per-table bin counts, or their
// Kolmogorov-Smirnov p-values from rank codes, under the tree's side rule (2 base rows per side,
// the larger side by `min_samples`, a side without a score giving the other's), declared once
// per codes and measure.
py::object native_split_score(py::handle self) {
    py::object ranked = ranks(self);
    if (!ranked.is_none()) {
        return native::declared_once(self, py::make_tuple(ranked, self.attr("measure")), [&] {
            return cm::ranked_drift_score(ranked, sp::cast<size_t>(self.attr("number_of_samples")));
        });
    }
    auto measure = binned_measure(self);
    if (!measure) return py::none();
    py::object codes = bin_codes(self);
    if (codes.is_none()) return py::none();
    return native::declared_once(self, py::make_tuple(codes, self.attr("measure")), [&] {
        py::tuple coded(codes);
        return cm::binned_drift_score(coded[0], coded[1].cast<size_t>(), sp::cast<size_t>(self.attr("number_of_samples")),
                                      *measure == kernels::DriftMeasure::psi, py::len(coded) > 2 && truthy(coded[2]));
    });
}

py::object calculate_score(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"], feature = self.attr("score_feature");
    py::object native = native_score(self, anode, py::none(), py::none(), false);
    if (native) return native;
    return measured(self, self.attr("get_x_masked_feature")(anode, feature), self.attr("get_y_masked_feature")(anode, feature));
}

py::object score_split(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"], feature = a["split_feature"], function = a["split_function"];
    py::object value = a["split_value"], score_feature = self.attr("score_feature");
    cm::TableSides x = cm::table_sides(self, "get_x_masked_feature", anode, feature, function, value);
    cm::TableSides y = cm::table_sides(self, "get_y_masked_feature", anode, feature, function, value);
    if (x.below_floor()) return py::none();
    // The comparison rows first: the reverse of the node score's order.
    py::object left = native_score(self, anode, x.lhs, y.lhs, true), right;
    if (left) {
        right = native_score(self, anode, x.rhs, y.rhs, true);
    } else {
        py::object base = self.attr("get_x_masked_feature")(anode, score_feature);
        py::object comparison = self.attr("get_y_masked_feature")(anode, score_feature);
        left = measured(self, comparison.attr("__getitem__")(y.lhs), base.attr("__getitem__")(x.lhs));
        right = measured(self, comparison.attr("__getitem__")(y.rhs), base.attr("__getitem__")(x.rhs));
    }
    py::object split = cm::join({feature, py::str(" "), a["split_symbol"], py::str(" "), value});
    py::str head = cm::join({py::str("Score for feature "), score_feature, py::str(" where ")});
    return cm::finish_table_split(self, split, x, left, right, {" members not ", head, head + py::str("not ("), ") is "});
}

}  // namespace

void publish(py::module_ m) {
    m.attr("RukoBaseDecisionTree") = cm::table_engine();
    m.attr("TreeNode") = sp::cached_attr("ruko.algorithms.abstract_decision_tree", "TreeNode");
    m.attr("DriftMeasure") = sp::cached_attr("ruko.drift_measures", "DriftMeasure");
    m.attr("psi") = sp::cached_attr("ruko.drift_measures", "psi");
    sp::ClassBuilder c(kModule, "RukoDriftDecisionTree");
    c.method("__init__",
             {{"x"}, {"y"}, {"score_feature"}, {"measure", m.attr("psi")}, {"continuous", py::none()},
              {"categorical", py::none()}, {"maximize", py::bool_(true)}, {"threshold", py::float_(0.5)},
              {"min_samples", py::int_(2)}, {"max_depth", py::int_(-1)}, {"find_most_granular", py::bool_(false)},
              {"split_on_features", py::none()}, {"kwargs", sp::no_default(), Kind::var_keyword}},
             init);
    c.method("is_split_feature", {{"acolumn"}}, [](const sp::Args &a) {
        return cm::split_feature_unless(cm::table_engine(), a["self"], a["acolumn"], {a["self"].attr("score_feature")});
    });
    c.method("calculate_score", {{"anode"}}, calculate_score, "Returns a score for this node.");
    c.method("score_split", {{"anode"}, {"split_feature"}, {"split_function"}, {"split_value"}, {"split_symbol"}},
             score_split);
    c.method("get_title", {}, [](const sp::Args &a) {
        return cm::join({py::str("Feature ["), a["self"].attr("score_feature"), py::str("] Drift RCA Decision Tree")});
    });
    c.method("_native_split_score", {}, [](const sp::Args &a) { return native_split_score(a["self"]); });
    c.make_class(m, py::make_tuple(cm::table_engine()),
                 "Segments where the distribution of one column differs between a base and a comparison table.");
}

}  // namespace ruko::algorithms::drift_decision_tree
