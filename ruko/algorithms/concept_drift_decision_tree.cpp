#include "ruko/algorithms/concept_drift_decision_tree.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernels/binning.h"
#include "kernels/root_cause_scores.h"
#include "ruko/algorithms/native_split.h"
#include "ruko/algorithms/tree_common.h"
#include "ruko/detail/builtins.h"
#include "ruko/support/arrays.h"
#include "ruko/support/real_values.h"
#include "ruko/support/values.h"

namespace ruko::algorithms::concept_drift_decision_tree {
namespace sp = ruko::support;
namespace cm = ruko::algorithms::common;

namespace {

const char *const kModule = "ruko.algorithms.concept_drift_decision_tree";
using sp::Kind;

using sp::truthy;
using sp::np;
py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// What the tree made once from its pooled columns: their classes per column and bin count (for
// the calls), and both columns' class codes (for the native scoring).
struct State {
    static constexpr const char *kName = "ruko.concept_drift_tree_state";
    py::dict pooled_classes;
    cm::Kept codes;
};

py::object init(const sp::Args &a) {
    py::object self = a["self"];
    cm::init_table_engine(a);
    for (const char *k : {"target_feature", "score_feature", "measure", "number_of_bins"}) self.attr(k) = a[k];
    self.attr("disjoint_mask") = py::bool_(true);
    // The trees of one scan pool the same columns of the same tables (a table with a text column
    // holds every column as general objects): each column is pooled once per scan.
    py::object shared = cm::scan_part(self, "pooled_columns");
    auto pooled = [&](py::handle name) -> py::object {
        if (!shared.is_none() && shared.contains(name)) return shared[name];
        py::object values = np("concatenate")(
            py::make_tuple(cm::table_column_values(self, name, false), cm::table_column_values(self, name, true)));
        if (!shared.is_none()) shared[name] = values;
        return values;
    };
    self.attr("_feature_values_all") = pooled(a["score_feature"]);
    self.attr("_target_values_all") = pooled(a["target_feature"]);
    return py::none();
}

// ---------------------------------------------------------------- classes of the pooled column

// Whether quantile breakpoints can bin values: there are some, and they never fall. Infinite values
// (inf - inf is NaN) and a range wider than a double holds (an interpolation that overflows) make
// them NaN or out of order.
bool usable_breakpoints(py::handle breakpoints) {
    if (breakpoints.is_none()) return false;
    sp::Doubles edges = sp::as_contiguous<double>(breakpoints);
    const double *e = edges.data();
    for (py::ssize_t i = 0; i < edges.size(); ++i)
        if (std::isnan(e[i]) || (i > 0 && e[i] < e[i - 1])) return false;
    return true;
}

// The quantile breakpoints of a continuous pooled column's present values (float64); ValueError
// naming the column where they cannot bin it.
py::object quantile_breakpoints(py::handle self, py::handle all_values, py::object numbers) {
    py::object bins = self.attr("number_of_bins");
    py::object levels = np("arange")(bins) / bins;
    py::object breakpoints = py::len(numbers) ? np("quantile")(numbers, levels) : py::object(py::none());
    if (!usable_breakpoints(breakpoints)) {
        bool target = all_values.is(self.attr("_target_values_all"));
        py::object name = self.attr(target ? "target_feature" : "score_feature");
        double lo = py::len(numbers) ? sp::as_double(np("min")(numbers)) : sp::kNaN;
        double hi = py::len(numbers) ? sp::as_double(np("max")(numbers)) : sp::kNaN;
        sp::raise_value_error(kernels::unbinnable_message(py::str(name), lo, hi));
    }
    return breakpoints;
}

// A categorical pooled column without a single value has no class to count segments over, as a
// continuous one without values has no bins.
void check_has_classes(py::object name, py::ssize_t classes) {
    if (classes == 0)
        sp::raise_value_error("Cannot count the classes of " + py::str(name).cast<std::string>() +
                              ": the column has no values in either dataset");
}

// The classes every segment is counted over, made once per pooled column and bin count: the
// distinct non-missing values in order of first occurrence, or the quantile breakpoints of the
// non-missing values with the bins the pooled values fall into. A missing value has no class.
py::tuple pooled_classes(py::handle self, py::handle all_values, bool categorical) {
    py::dict cache = cm::tree_state<State>(self).pooled_classes;
    py::object bins = self.attr("number_of_bins");
    py::tuple key = py::make_tuple(sp::builtin("id")(all_values), categorical, categorical ? py::object(py::none()) : bins);
    if (cache.contains(key)) {
        py::tuple held = cache[key];
        if (py::object(held[0]).is(all_values)) return held;
    }
    py::object values = np("asarray")(all_values);
    py::object present = values.attr("__getitem__")(sp::cached_attr("pandas", "isna")(values).attr("__invert__")());
    py::tuple held;
    if (categorical) {
        py::list classes(sp::unique_values(present));
        bool target = all_values.is(self.attr("_target_values_all"));
        check_has_classes(self.attr(target ? "target_feature" : "score_feature"), py::len(classes));
        held = py::make_tuple(all_values, py::none(), classes);
    } else {
        py::object numbers = present.attr("astype")("float64");
        py::object breakpoints = quantile_breakpoints(self, all_values, numbers);
        py::object pooled_bins = sp::cached_attr("pandas", "unique")(np("digitize")(numbers, breakpoints));
        held = py::make_tuple(all_values, breakpoints, pooled_bins.attr("tolist")());
    }
    cache[key] = held;
    return held;
}

py::object get_counter_values(const sp::Args &a) {
    py::object self = a["self"], values = a["values"];
    bool categorical = truthy(a["is_categorical"]);
    py::tuple classes = pooled_classes(self, a["all_values"], categorical);
    py::object counter;
    py::object listed = values;
    if (categorical) {
        counter = sp::cached_attr("collections", "Counter")(values);
    } else {
        listed = np("digitize")(values, classes[1]).attr("tolist")();
        counter = sp::cached_attr("collections", "Counter")(listed);
    }
    for (py::handle k : py::list(classes[2]))
        if (!counter.contains(k)) counter[k] = py::int_(0);
    return py::make_tuple(counter, listed);
}

// P(target class | score-feature class): rows by the sorted target classes, columns by the sorted
// score-feature classes; a class without rows gives a NaN column.
py::object calculate_conditionals(const sp::Args &a) {
    py::object target_counter = a["target_counter"], feature_counter = a["feature_counter"];
    py::object target_values = a["target_values"], feature_values = a["feature_values"];
    py::list target_cats = sp::builtin("sorted")(target_counter);
    py::list feature_cats = sp::builtin("sorted")(feature_counter);
    size_t rows = py::len(target_cats), columns = py::len(feature_cats);
    py::object num_feature_values = py::int_(py::len(feature_values));
    std::vector<double> feature_class_prob;
    for (py::handle k : feature_cats)
        feature_class_prob.push_back(sp::cast<double>(sp::divide(feature_counter[k], num_feature_values)));
    auto index_of = [](py::list cats) {
        py::dict index;
        for (size_t i = 0; i < py::len(cats); ++i)
            if (!index.contains(cats[i])) index[cats[i]] = i;
        return index;
    };
    py::dict target_index = index_of(target_cats), feature_index = index_of(feature_cats);
    auto position = [](py::dict &index, py::handle value) {
        py::object found = sp::dict_item_or_null(index, value);
        if (!found) sp::raise_value_error(std::string(py::str(sp::builtin("repr")(value))) + " is not in list");
        return sp::cast<size_t>(found, "position");
    };
    std::vector<double> table(rows * columns, 0.0);
    py::iterator t = py::iter(target_values), f = py::iter(feature_values);
    for (; t != py::iterator::sentinel() && f != py::iterator::sentinel(); ++t, ++f)
        table[position(target_index, *t) * columns + position(feature_index, *f)] += 1.0;
    double total = static_cast<double>(py::len(target_values));
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < columns; ++j) {
            double &cell = table[i * columns + j];
            cell = cell / total / feature_class_prob[j];
        }
    py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    std::copy(table.begin(), table.end(), out.mutable_data());
    return out;
}

// ---------------------------------------------------------------- native scoring

// Each pooled row's class among the pooled classes in ascending order, as the conditional tables
// order their columns (-1: missing, no class), made once per tree. The classes are those of
// `pooled_classes`, found in one pass: a categorical column is factorised once (missing values
// get no code, the others their first-appearance code, renumbered by the sorted classes); a
// continuous one is binned as doubles where its values are all numbers (a table with a text
// column holds its number columns as objects), the quantiles and bins of the same numbers.
// The trees of one scan read the same two tables: each column's codes are made once per scan.
py::object class_codes(py::handle self, const char *pooled_field, const char *name_field, bool categorical) {
    py::object shared = cm::scan_part(self, "class_codes");
    py::tuple key = py::make_tuple(self.attr(name_field), categorical, categorical ? py::object(py::none()) : self.attr("number_of_bins"));
    if (!shared.is_none() && py::dict(shared).contains(key)) return shared[key];
    py::module_ np = sp::numpy();
    py::object all = self.attr(pooled_field);
    py::array values = sp::as_array(all);
    std::optional<sp::Doubles> numbers;
    if (!categorical) numbers = sp::is_real_vector(values) ? sp::as_doubles(values) : sp::object_numbers(values);
    py::object codes, sorted_classes;
    if (categorical) {
        sp::Codes seen = sp::factorize(values);
        check_has_classes(self.attr(name_field), py::len(seen.uniques));
        sorted_classes = sp::builtin("sorted")(seen.uniques);
        py::object rank = sp::cached_attr("pandas", "Index")(sorted_classes).attr("get_indexer")(seen.uniques);
        py::object first_seen = seen.codes;
        codes = np.attr("where")(np.attr("less")(first_seen, 0), -1, np.attr("take")(rank, first_seen, py::arg("mode") = "clip"));
    } else if (numbers) {
        py::object number_values = *numbers;
        py::object missing = np.attr("isnan")(number_values);
        py::object present = number_values.attr("__getitem__")(missing.attr("__invert__")());
        py::object breakpoints = quantile_breakpoints(self, all, present);
        sorted_classes = sp::builtin("sorted")(
            sp::cached_attr("pandas", "unique")(np.attr("digitize")(present, breakpoints)).attr("tolist")());
        py::object keys = np.attr("digitize")(number_values, breakpoints);
        codes = np.attr("where")(missing, -1, sp::cached_attr("pandas", "Index")(sorted_classes).attr("get_indexer")(keys));
    } else {
        py::tuple classes = pooled_classes(self, all, categorical);
        sorted_classes = sp::builtin("sorted")(classes[2]);
        py::object missing = sp::cached_attr("pandas", "isna")(values);
        py::object keys = np.attr("digitize")(values.attr("astype")("float64"), classes[1]);
        codes = np.attr("where")(missing, -1, sp::cached_attr("pandas", "Index")(sorted_classes).attr("get_indexer")(keys));
    }
    py::tuple made = py::make_tuple(np.attr("ascontiguousarray")(codes, py::arg("dtype") = "int32"), py::len(sorted_classes));
    if (!shared.is_none()) shared[key] = made;
    return made;
}

// The class codes of the score feature and the target when the score may come from table x
// feature class x target class counts: the measure is one of the package's concept-drift
// measures and nothing the score reads is overridden (the tables the calls would write are
// written from the counts). Made once per pooled columns and bin count; none otherwise. Also
// gives the measure.
struct ConceptCodes {
    py::tuple features, targets;
    kernels::ConceptMeasure measure;
};
std::optional<ConceptCodes> concept_codes(py::handle self) {
    std::optional<kernels::ConceptMeasure> measure = builtins::kernel_of<kernels::ConceptMeasure>(self.attr("measure"));
    if (!measure) return std::nullopt;
    py::object klass = sp::import(kModule).attr("RukoConceptDriftDecisionTree");
    if (!cm::inherits(self, klass, {"get_counter_values", "calculate_conditionals", "_score_masked_segment"}) ||
        !cm::inherits(self, cm::table_engine(), {"get_x_masked_feature", "get_y_masked_feature", "is_categorical", "is_continuous"}))
        return std::nullopt;
    bool feature_categorical = truthy(self.attr("is_categorical")(self.attr("score_feature")));
    bool target_categorical = !truthy(self.attr("is_continuous")(self.attr("target_feature")));
    py::tuple key = py::make_tuple(self.attr("_feature_values_all"), self.attr("_target_values_all"),
                                   py::bool_(feature_categorical), py::bool_(target_categorical), self.attr("number_of_bins"));
    py::tuple held = cm::tree_state<State>(self).codes.get(key, [&] {
        return py::make_tuple(class_codes(self, "_feature_values_all", "score_feature", feature_categorical),
                              class_codes(self, "_target_values_all", "target_feature", target_categorical));
    });
    return ConceptCodes{held[0], held[1], *measure};
}

// The conditional table `calculate_conditionals` makes of one table's counts (feature class
// major), with its arithmetic: rows by target class, columns by feature class.
std::vector<double> conditional_table(const double *counts, size_t features, size_t targets) {
    double total = 0;
    for (size_t i = 0; i < features * targets; ++i) total += counts[i];
    std::vector<double> cells(features * targets);
    for (size_t f = 0; f < features; ++f) {
        double class_rows = 0;
        for (size_t t = 0; t < targets; ++t) class_rows += counts[f * targets + t];
        double share = class_rows / total;
        for (size_t t = 0; t < targets; ++t) cells[t * features + f] = counts[f * targets + t] / total / share;
    }
    return cells;
}

// The two tables a side's score writes, base then comparison, from the side's counts; nothing
// for a side without rows in both tables (its score has no tables).
void log_tables(py::handle self, const double *base, const double *comparison, size_t features, size_t targets) {
    auto has_rows = [&](const double *counts) {
        for (size_t i = 0; i < features * targets; ++i)
            if (counts[i] > 0) return true;
        return false;
    };
    if (!cm::debug_enabled(self.attr("logger")) || !has_rows(base) || !has_rows(comparison)) return;
    for (const double *counts : {base, comparison})
        cm::debug(self, [&] { return sp::table_text(conditional_table(counts, features, targets), targets, features); });
}

// The score of the node's rows (or of the rows the masks keep) from its counts where
// `concept_codes` allows it; null when the score goes through the calls.
py::object native_score(py::handle self, py::handle anode, py::handle x_keep, py::handle y_keep) {
    auto codes = concept_codes(self);
    if (!codes) return {};
    auto f = sp::as_contiguous<std::int32_t>(codes->features[0]), t = sp::as_contiguous<std::int32_t>(codes->targets[0]);
    auto feature_classes = codes->features[1].cast<size_t>(), target_classes = codes->targets[1].cast<size_t>();
    auto x_rows = sp::cast<size_t>(self.attr("number_of_samples"));
    std::vector<std::int64_t> rows = cm::pooled_rows(anode, x_rows, x_keep, y_keep);
    const std::int32_t *fc = f.data(), *tc = t.data();
    kernels::ConceptMeasure measure = codes->measure;
    std::vector<double> base(feature_classes * target_classes, 0.0), comparison(base.size(), 0.0);
    auto score = sp::without_gil([&] {
        for (std::int64_t r : rows) {
            if (fc[r] < 0 || tc[r] < 0) continue;
            auto cell = static_cast<size_t>(fc[r]) * target_classes + static_cast<size_t>(tc[r]);
            (static_cast<size_t>(r) < x_rows ? base : comparison)[cell] += 1;
        }
        return kernels::concept_drift_from_counts(base.data(), comparison.data(), feature_classes, target_classes, measure);
    });
    log_tables(self, base.data(), comparison.data(), feature_classes, target_classes);
    return score ? sp::float64(*score) : py::object(py::none());
}

// The split score for the engine's native search: the sides' counts under the tree's side rule
// (no floor, the larger side by `min_samples` base rows, a side without a score giving the
// other's), declared once per class codes.
py::object native_split_score(py::handle self) {
    auto codes = concept_codes(self);
    if (!codes) return py::none();
    py::tuple key = py::make_tuple(codes->features, codes->targets, self.attr("measure"));
    return native::declared_once(self, key, [&]() -> py::object {
        auto f = sp::as_contiguous<std::int32_t>(codes->features[0]), t = sp::as_contiguous<std::int32_t>(codes->targets[0]);
        auto feature_classes = codes->features[1].cast<size_t>(), target_classes = codes->targets[1].cast<size_t>();
        auto x_rows = sp::cast<size_t>(self.attr("number_of_samples"));
        auto rows = static_cast<size_t>(f.size());
        const std::int32_t *fc = f.data(), *tc = t.data();
        kernels::ConceptMeasure measure = codes->measure;
        auto declared = std::make_unique<native::DeclaredModel>();
        declared->model = sp::without_gil([&] {
            return std::make_unique<kernels::ConceptDriftSides>(fc, tc, rows, x_rows, feature_classes, target_classes, measure);
        });
        // A side without base rows leaves the candidate unscored, as in `score_split`.
        declared->rule = kernels::ScoreRule::two_table(x_rows, 1);
        return py::make_tuple(py::str("model"), native::model_capsule(std::move(declared)));
    });
}

// ---------------------------------------------------------------- scoring

py::object score_masked_segment(py::handle self, py::handle anode, py::handle masked_segments) {
    py::object score_feature = self.attr("score_feature"), target_feature = self.attr("target_feature");
    py::object base_feature = self.attr("get_x_masked_feature")(anode, score_feature);
    py::object comparison_feature = self.attr("get_y_masked_feature")(anode, score_feature);
    py::object base_target = self.attr("get_x_masked_feature")(anode, target_feature);
    py::object comparison_target = self.attr("get_y_masked_feature")(anode, target_feature);
    if (!masked_segments.is_none()) {
        auto [base_mask, comparison_mask] = sp::unpack_pair(masked_segments);
        auto keep = [](py::object values, py::handle mask) {
            return values.attr("__getitem__")(np("asarray")(mask, py::arg("dtype") = "bool"));
        };
        base_feature = keep(base_feature, base_mask);
        comparison_feature = keep(comparison_feature, comparison_mask);
        base_target = keep(base_target, base_mask);
        comparison_target = keep(comparison_target, comparison_mask);
    }
    // A row missing either value belongs to no class; a side left without base or comparison
    // rows has no distributions to compare.
    py::object isna = sp::cached_attr("pandas", "isna");
    auto present = [&](py::object &feature, py::object &target) {
        py::object keep = np("logical_not")(np("logical_or")(isna(feature), isna(target)));
        feature = feature.attr("__getitem__")(keep);
        target = target.attr("__getitem__")(keep);
        return py::len(feature) > 0;
    };
    bool base_rows = present(base_feature, base_target);
    bool comparison_rows = present(comparison_feature, comparison_target);
    if (!base_rows || !comparison_rows) return py::none();
    // The target is counted by its own classes unless it is listed as continuous.
    bool target_categorical = !truthy(self.attr("is_continuous")(target_feature));
    py::object target_all = self.attr("_target_values_all"), feature_all = self.attr("_feature_values_all");
    auto reduce = [&](py::object values, py::handle all, bool categorical) {
        return sp::unpack_pair(self.attr("get_counter_values")(values, all, py::bool_(categorical)));
    };
    auto [base_target_counter, base_target_list] = reduce(base_target, target_all, target_categorical);
    auto [comparison_target_counter, comparison_target_list] = reduce(comparison_target, target_all, target_categorical);
    bool feature_categorical = truthy(self.attr("is_categorical")(score_feature));
    auto [base_feature_counter, base_feature_list] = reduce(base_feature, feature_all, feature_categorical);
    auto [comparison_feature_counter, comparison_feature_list] = reduce(comparison_feature, feature_all, feature_categorical);
    py::object base_table = self.attr("calculate_conditionals")(base_target_counter, base_feature_counter,
                                                                base_target_list, base_feature_list);
    py::object comparison_table = self.attr("calculate_conditionals")(comparison_target_counter, comparison_feature_counter,
                                                                      comparison_target_list, comparison_feature_list);
    cm::debug(self, [&] { return py::str(base_table); });
    cm::debug(self, [&] { return py::str(comparison_table); });
    py::object measure = self.attr("measure");
    auto column = [](py::handle table, size_t i) {
        return table.attr("__getitem__")(py::make_tuple(all_rows(), i));
    };
    auto has_nan = [](py::handle values) { return truthy(np("isnan")(values).attr("any")()); };
    auto distance = [&](size_t i) -> py::object {
        py::object b = column(base_table, i), c = column(comparison_table, i);
        if (has_nan(b) || has_nan(c)) return py::object();
        py::object value = measure(b.attr("tolist")(), c.attr("tolist")()).attr("value");
        sp::check_real_value(value, true, [&] {
            return sp::ValueSource{"concept drift measure", measure, "feature", score_feature};
        });
        return value;
    };
    size_t classes = sp::cast<size_t>(py::tuple(base_table.attr("shape"))[1]);
    py::object max_distance = py::float_(0.0);
    try {
        if (classes > 0) {
            py::object first = distance(0);
            if (first) max_distance = first;
        }
    } catch (py::error_already_set &) {
        cm::debug(self, [&] { return cm::join({py::str("base cp shape = "), base_table.attr("shape")}); });
        cm::debug(self, [&] { return cm::join({py::str("comp cp shape = "), comparison_table.attr("shape")}); });
        cm::debug(self, [&] { return py::str(base_table); });
        cm::debug(self, [&] { return py::str(comparison_table); });
        throw;
    }
    for (size_t i = 1; i < classes; ++i) {
        py::object d = distance(i);
        if (!d) continue;
        if (!cm::compare(max_distance, d, Py_GT)) max_distance = d;
    }
    return max_distance;
}

py::object score_split(const sp::Args &a) {
    py::object self = a["self"], anode = a["anode"], feature = a["split_feature"], function = a["split_function"];
    py::object value = a["split_value"];
    cm::TableSides x = cm::table_sides(self, "get_x_masked_feature", anode, feature, function, value);
    cm::TableSides y = cm::table_sides(self, "get_y_masked_feature", anode, feature, function, value);
    // A side without base rows would make the other side the whole node: when minimising, that
    // copy of the node could win at every level and the tree would never end.
    py::int_ zero(0);
    if (cm::compare(x.num_lhs, zero, Py_EQ) || cm::compare(x.num_rhs, zero, Py_EQ)) return py::none();
    // Both sides are scored whatever their size; only the base rows count in the size rule.
    py::object left = native_score(self, anode, x.lhs, y.lhs), right;
    if (left) right = native_score(self, anode, x.rhs, y.rhs);
    else {
        left = self.attr("_score_masked_segment")(anode, py::make_tuple(x.lhs, y.lhs));
        right = self.attr("_score_masked_segment")(anode, py::make_tuple(x.rhs, y.rhs));
    }
    py::object split = cm::join({feature, py::str(" "), a["split_symbol"], py::str(" "), value});
    py::str head = cm::join({py::str("Score for feature "), self.attr("score_feature"), py::str(" where ")});
    return cm::finish_table_split(self, split, x, left, right, {"  members, not ", head, head + py::str("not ("), " is "});
}

}  // namespace

void log_side_tables(py::handle self, const kernels::ConceptDriftSides &model, const double *stats) {
    size_t cells = model.features() * model.targets();
    log_tables(self, stats, stats + cells + 1, model.features(), model.targets());
}

void publish(py::module_ m) {
    m.attr("RukoBaseDecisionTree") = cm::table_engine();
    m.attr("TreeNode") = sp::cached_attr("ruko.algorithms.abstract_decision_tree", "TreeNode");
    m.attr("DriftMeasure") = sp::cached_attr("ruko.drift_measures", "DriftMeasure");
    m.attr("kl_divergence") = sp::cached_attr("ruko.drift_measures", "kl_divergence");
    m.attr("Counter") = sp::cached_attr("collections", "Counter");
    m.attr("logging") = sp::import("logging");
    sp::lazy_names(m, {sp::imported("np", "numpy", ""), sp::imported("pd", "pandas", "")});
    sp::ClassBuilder c(kModule, "RukoConceptDriftDecisionTree");
    c.method("__init__",
             {{"x"}, {"y"}, {"score_feature"}, {"target_feature"}, {"measure", m.attr("kl_divergence")},
              {"continuous", py::none()}, {"categorical", py::none()}, {"maximize", py::bool_(true)},
              {"threshold", py::float_(0.5)}, {"min_samples", py::int_(2)}, {"max_depth", py::int_(-1)},
              {"find_most_granular", py::bool_(false)}, {"split_on_features", py::none()},
              {"number_of_bins", py::int_(10)}, {"kwargs", sp::no_default(), Kind::var_keyword}},
             init);
    c.method("is_split_feature", {{"acolumn"}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"];
        py::object admitted = cm::split_feature_unless(cm::table_engine(), self, a["acolumn"],
                                                       {self.attr("score_feature"), self.attr("target_feature")});
        return py::bool_(truthy(admitted));
    });
    c.method("get_counter_values", {{"values"}, {"all_values"}, {"is_categorical", py::bool_(true)}}, get_counter_values,
             "The classes of one column's values as a count per class (every class of the pooled column) and the "
             "class of each value.");
    c.static_method("calculate_conditionals", {{"target_counter"}, {"feature_counter"}, {"target_values"}, {"feature_values"}},
                    calculate_conditionals,
                    "The table of P(target class | score-feature class), both in ascending class order.");
    c.method("_score_masked_segment", {{"anode"}, {"masked_segments", py::none()}},
             [](const sp::Args &a) { return score_masked_segment(a["self"], a["anode"], a["masked_segments"]); },
             "The largest distance between the base and the comparison target distribution of a score-feature class.");
    c.method("calculate_score", {{"anode"}}, [](const sp::Args &a) {
        py::object native = native_score(a["self"], a["anode"], py::none(), py::none());
        return native ? native : a["self"].attr("_score_masked_segment")(a["anode"]);
    }, "Returns a score for this node.");
    c.method("score_split", {{"anode"}, {"split_feature"}, {"split_function"}, {"split_value"}, {"split_symbol"}},
             score_split);
    c.method("stop_split", {{"anode"}}, [](const sp::Args &a) -> py::object {
        py::object self = a["self"], anode = a["anode"];
        py::object stop = cm::table_engine().attr("stop_split")(self, anode);
        if (truthy(stop)) return stop;
        return py::bool_(cm::compare(anode.attr("score"), py::float_(0.0), Py_EQ));
    });
    c.method("get_title", {}, [](const sp::Args &a) {
        return cm::join({py::str("Concept Drift for feature "), a["self"].attr("score_feature"), py::str(" RCA Decision Tree")});
    });
    c.method("_native_split_score", {}, [](const sp::Args &a) { return native_split_score(a["self"]); });
    c.make_class(m, py::make_tuple(cm::table_engine()),
                 "Segments where the target's distribution given a feature's class moves between two tables.");
}

}  // namespace ruko::algorithms::concept_drift_decision_tree
